#pragma once
// Reading a command's "args": anything but an object means no arguments at all; a boolean
// counts only as JSON true or false, a text only as a JSON string. Unknown keys are ignored.
#include <optional>
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::sync_service {

// The value under `name`, or null when the args are not an object or lack it.
const utils::json::Value& arg_value(const utils::json::Value& args, std::string_view name);
// True or false as given; absent or any other type reads as false.
bool bool_arg(const utils::json::Value& args, std::string_view name);
// The text when the value is a JSON string, else none.
std::optional<std::string> text_arg(const utils::json::Value& args, std::string_view name);
// The text when it is a non-empty JSON string, else none.
std::optional<std::string> non_empty_text_arg(const utils::json::Value& args, std::string_view name);

}  // namespace drel::sync_service
