/*
 * Checks the options an extension declares and turns the core's loosely typed values into one JSON
 * value per declared option. validate_option_specs stops at the first bad key, repeated key or
 * default its own kind would not allow. resolve_option_values repeats none of these checks: it
 * falls back on the declared default when a given value has the wrong type, and clamps numbers to
 * the declared range.
 */
#include "extension_host/manifest/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "drel-utils/fill.h"
#include "extension_host/texts.h"

namespace drel::ext_host {

bool is_valid_extension_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'; });
}

std::string format_option_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest finite doubles take a little over 300 characters in fixed notation, as digits
  // before the point or zeros after it, so 400 bytes hold each of them with its sign.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

std::expected<void, std::string> validate_option_specs(const std::vector<OptionSpec>& specs) {
  // Holds views into the keys of specs, which outlive the set, so no key is copied.
  std::set<std::string_view> seen;
  for (const OptionSpec& option : specs) {
    if (!is_valid_extension_id(option.key))
      return std::unexpected(utils::fill(host_text::kOptionKeyInvalid, option.key));
    if (!seen.insert(option.key).second)
      return std::unexpected(utils::fill(host_text::kOptionKeyDuplicate, option.key));
    if (const auto* choice = std::get_if<option_kind::Choice>(&option.kind)) {
      // An empty choice list fails here as well, since any_of over nothing is false.
      bool listed = std::any_of(choice->choices.begin(), choice->choices.end(),
                                [&](const Choice& c) { return c.value == choice->default_value; });
      if (!listed)
        return std::unexpected(utils::fill(host_text::kChoiceDefaultNotListed, option.key, choice->default_value));
    } else if (const auto* number = std::get_if<option_kind::Number>(&option.kind)) {
      // Written so that a NaN anywhere fails.
      bool in_range = number->min <= number->default_value && number->default_value <= number->max;
      if (!in_range)
        return std::unexpected(utils::fill(host_text::kNumberDefaultOutOfRange, option.key,
                                           format_option_number(number->default_value),
                                           format_option_number(number->min), format_option_number(number->max)));
    }
  }
  return {};
}

namespace {

// JSON has no infinity or NaN, so such a result is sent as null.
JsonValue number_value(double value) { return std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr); }

JsonValue resolve_one(const OptionKind& kind, const JsonValue* given) {
  if (const auto* b = std::get_if<option_kind::Bool>(&kind)) {
    if (given != nullptr && given->is_boolean()) return *given;
    return b->default_value;
  }
  if (const auto* c = std::get_if<option_kind::Choice>(&kind)) {
    if (given != nullptr && given->is_string()) {
      const auto& text = given->get_ref<const std::string&>();
      // The match is exact and on the value, not the label: "B" does not select "b".
      for (const Choice& choice : c->choices)
        if (choice.value == text) return text;
    }
    return c->default_value;
  }
  const auto& n = std::get<option_kind::Number>(kind);
  if (given == nullptr || !given->is_number()) return number_value(n.default_value);
  // Integers become doubles too: with a range of 0 to 100, a given 250 ends as 100.0.
  double value = given->get<double>();
  if (value < n.min) value = n.min;
  if (value > n.max) value = n.max;
  return number_value(value);
}

}  // namespace

JsonMap resolve_option_values(const std::vector<OptionSpec>& specs, const JsonMap& from_core) {
  JsonMap out;
  for (const OptionSpec& option : specs) {
    auto it = from_core.find(option.key);
    // The loop walks the specs, so keys of from_core that no spec declares are dropped.
    out[option.key] = resolve_one(option.kind, it == from_core.end() ? nullptr : &it->second);
  }
  return out;
}

}  // namespace drel::ext_host
