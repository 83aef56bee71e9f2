// The strict JSON layer: any bytes either parse within the depth limit or give a position, and
// every reader of the layer takes what the strict parse takes.
#include "drel-utils/json.h"
#include "drel-utils/json_document.h"
#include "drel-utils/json_members.h"
#include "drel-utils/json_stream.h"
#include "drel-utils/json_tree_builder.h"
#include "drel-utils/json_unique_keys.h"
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
  // The reader of secret-holding texts refuses what the strict parse refuses.
  DREL_FUZZ_CHECK(json::read_raw_members(text).has_value() == strict.has_value());
  // The streaming reader gives the same value, or the same first error.
  json::TreeBuilder builder(true, nullptr);
  auto pieces = json::parse_pieces_refusing_repeats(json::one_piece(text), builder);
  DREL_FUZZ_CHECK(pieces.has_value() == strict.has_value());
  if (strict)
    DREL_FUZZ_CHECK(builder.take() == *strict);
  else
    DREL_FUZZ_CHECK(pieces.error().text() == strict.error().text());
  return 0;
}
