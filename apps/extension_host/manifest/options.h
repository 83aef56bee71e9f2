#pragma once
// The options an extension declares in its manifest, their checks, and the resolution of
// the core's values into the typed values sent to the extension.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

struct Choice {
  std::string value;
  std::string label;
};

namespace option_kind {
struct Choice {
  std::string default_value;
  std::vector<ext_host::Choice> choices;
};
struct Bool {
  bool default_value = false;
};
struct Number {
  double default_value = 0;
  double min = 0;
  double max = 0;
  std::optional<double> step;
};
}  // namespace option_kind

using OptionKind = std::variant<option_kind::Choice, option_kind::Bool, option_kind::Number>;

struct OptionSpec {
  std::string key;
  std::string label;
  std::string description;
  OptionKind kind;
};

// 1 to 64 characters, each an ASCII digit, lower-case letter, "-" or "_". Extension ids
// and option keys follow it.
bool is_valid_extension_id(std::string_view id);

std::expected<void, std::string> validate_option_specs(const std::vector<OptionSpec>& specs);

// One value for every declared option: the core's when usable, else the default.
JsonMap resolve_option_values(const std::vector<OptionSpec>& specs, const JsonMap& from_core);

// Shortest decimal form without exponent: 150, 0.5, NaN, inf, -inf.
std::string format_option_number(double value);

}  // namespace drel::ext_host
