/*
 * Looks up command arguments so that a missing or mistyped one reads as null, false or none
 * instead of failing. The typed readers all go through arg_value.
 */
#include "sync/commands/args.h"

namespace drel::sync_service {

const utils::json::Value& arg_value(const utils::json::Value& args, std::string_view name) {
  // Static because a reference to it is returned; a found field is instead a reference into args,
  // which must outlive it.
  static const utils::json::Value kNull;
  if (!args.is_object()) return kNull;
  const utils::json::Value* field = utils::json::find_field(args, name);
  return field == nullptr ? kNull : *field;
}

bool bool_arg(const utils::json::Value& args, std::string_view name) {
  const utils::json::Value& value = arg_value(args, name);
  return value.is_boolean() && value.get<bool>();
}

std::optional<std::string> text_arg(const utils::json::Value& args, std::string_view name) {
  const utils::json::Value& value = arg_value(args, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> non_empty_text_arg(const utils::json::Value& args, std::string_view name) {
  auto text = text_arg(args, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace drel::sync_service
