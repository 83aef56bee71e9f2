// The time parsers: RFC 3339, the HTTP date and JSON time fields. Every time they give is a
// second on or after 1970.
#include "drel-sync/net/time_parse.h"
#include "drel-utils/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = drel::fuzz::as_text(data, size);
  for (auto parsed : {drel::sync::parse_rfc3339(text), drel::sync::parse_http_date(text)}) {
    if (parsed) DREL_FUZZ_CHECK(*parsed >= 0);
  }
  if (auto value = drel::utils::json::parse_strict(text)) {
    auto parsed = drel::sync::parse_time_field(*value);
    if (parsed) DREL_FUZZ_CHECK(*parsed >= 0);
  }
  return 0;
}
