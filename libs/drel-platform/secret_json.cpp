/*
 * Writes JSON straight into a SecretText, so that the texts pass through no buffer that is freed
 * unwiped. append_json walks the value recursively and sends both texts and object keys through
 * append_json_string, which splits them into well-formed runs and single bad bytes.
 */
#include "drel-platform/secret_json.h"

#include <nlohmann/json.hpp>

#include "drel-utils/json_string.h"
#include "drel-utils/text.h"

namespace drel::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(SecretText& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // The longest well-formed run goes out escaped; an ill-formed byte becomes U+FFFD, as the
    // generic writer replaces it.
    std::size_t end = i;
    // A size of 0 marks an ill-formed byte and ends the run. For a, 0xFF, b the runs are "a" and
    // "b" with one replacement between them; a bad byte at the start gives an empty run.
    for (std::size_t n; end < text.size() && (n = utils::utf8_sequence_size(text, end)) != 0;) end += n;
    utils::json::append_escaped_utf8(out, text.substr(i, end - i));
    if (end < text.size()) {
      out.append(kReplacement);
      ++end;
    }
    i = end;
  }
  out.push_back('"');
}

void append_json(SecretText& out, const nlohmann::json& value) {
  switch (value.type()) {
    // Taken by reference: a std::string copy would leave the secret in memory that is not wiped.
    case nlohmann::json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) out.push_back(',');
        append_json_string(out, member.key());
        out.push_back(':');
        append_json(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) out.push_back(',');
        append_json(out, *item);
      }
      out.push_back(']');
      return;
    }
    default:
      // A number or a literal holds nothing secret.
      out.append(value.dump());
      return;
  }
}

}  // namespace drel::platform
