#pragma once
// Writing a secret text into JSON without the generic writer, which builds its output in a
// growing buffer that it frees unwiped.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "drel-platform/secret_buffer.h"

namespace drel::platform {

// A JSON string as the project's writer gives it: quotes, backslashes and control characters
// escaped, other text as UTF-8 with ill-formed bytes replaced by U+FFFD.
void append_json_string(SecretText& out, std::string_view text);

// A JSON value as the project's compact writer gives it: members in the value's order, texts
// as above, numbers and literals as the generic writer spells them.
void append_json(SecretText& out, const nlohmann::json& value);

}  // namespace drel::platform
