// The strict JSON layer: any bytes either parse within the depth limit or give a position.
#include "drel-utils/json.h"
#include "drel-utils/json_document.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = drel::utils::json;
  std::string_view text = drel::fuzz::as_text(data, size);
  auto strict = json::parse_strict(text);
  // The record readers' form: repeated keys kept for them to judge, a shallow depth limit.
  auto document = json::Document::parse(text, 8);
  if (strict) {
    // What was read is written back and reads the same.
    auto again = json::parse_strict(json::dump_compact(*strict));
    DREL_FUZZ_CHECK(again && *again == *strict);
  } else {
    (void)strict.error().text();
  }
  if (!document) (void)document.error().text();
  return 0;
}
