#include "drel-platform/secret_json.h"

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

}  // namespace drel::platform
