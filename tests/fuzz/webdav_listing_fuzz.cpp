// WebDAV PROPFIND and quota replies. The part before the first NUL is the folder's path.
#include "drel-sync/net/webdav_multistatus.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = drel::fuzz::split_parts(drel::fuzz::as_text(data, size), 2);
  std::string_view base = parts.size() == 2 ? parts[0] : "dav/store";
  std::string_view document = parts.back();
  auto listing = drel::sync::parse_multistatus(document, base);
  if (listing) DREL_FUZZ_CHECK(listing->outside <= listing->closed);
  (void)drel::sync::parse_quota_reply(document);
  return 0;
}
