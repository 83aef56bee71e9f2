// S3 ListObjectsV2 pages, also placed deep inside a page.
#include "drel-sync/net/s3_list_parse.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = drel::fuzz::as_text(data, size);
  (void)drel::sync::parse_s3_list_page(page);
  // 30 levels below the root, where the elements of the input meet the depth bound.
  auto deep = drel::sync::parse_s3_list_page("<ListBucketResult>" + drel::fuzz::nested_in(page, "<x>", "</x>", 30) +
                                             "</ListBucketResult>");
  if (deep) DREL_FUZZ_CHECK(deep->contents.empty());
  return 0;
}
