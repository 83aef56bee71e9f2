// WebDAV PROPFIND and quota replies, also placed deep inside a reply. The part before the first
// NUL is the folder's path.
#include "drel-sync/net/webdav_multistatus.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = drel::fuzz::split_parts(drel::fuzz::as_text(data, size), 2);
  std::string_view base = parts.size() == 2 ? parts[0] : "dav/store";
  std::string_view document = parts.back();
  auto listing = drel::sync::parse_multistatus(document, base);
  if (listing) DREL_FUZZ_CHECK(listing->outside <= listing->closed);
  (void)drel::sync::parse_quota_reply(document);
  // The reply again a response and 28 levels down, where its own elements meet the depth bound.
  const std::string deep =
      "<multistatus><response>" + drel::fuzz::nested_in(document, "<x>", "</x>", 28) + "</response></multistatus>";
  listing = drel::sync::parse_multistatus(deep, base);
  if (listing) DREL_FUZZ_CHECK(listing->outside <= listing->closed);
  // Below 31 levels any element of the reply nests too deep: no quota can be read from it.
  (void)drel::sync::parse_quota_reply(drel::fuzz::nested_in(document, "<x>", "</x>", 29));
  DREL_FUZZ_CHECK(!drel::sync::parse_quota_reply(drel::fuzz::nested_in(document, "<x>", "</x>", 32)));
  return 0;
}
