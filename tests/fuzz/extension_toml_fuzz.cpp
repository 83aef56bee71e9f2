// "extension.toml" as the host maps it onto a manifest, after the TOML pre-check. The host
// only parses text that is valid UTF-8, without its byte-order mark; so does this target.
#include "extension_host/manifest/manifest_toml.h"
#include "extension_host/utf8.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = drel::fuzz::as_text(data, size);
  if (!drel::ext_host::is_valid_utf8(text)) return 0;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  (void)drel::ext_host::parse_manifest_toml(text);
  return 0;
}
