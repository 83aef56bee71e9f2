// S3 ListObjectsV2 pages.
#include "drel-sync/net/s3_list_parse.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)drel::sync::parse_s3_list_page(drel::fuzz::as_text(data, size));
  return 0;
}
