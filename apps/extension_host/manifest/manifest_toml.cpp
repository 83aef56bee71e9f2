/*
 * Turns manifest text into a ManifestFile, or into one error text that shows the faulty line. The
 * text passes precheck_toml, then toml::parse, and then the read_ functions, which check a node's
 * type and give back a value or a Fault. member ties these readers to the keys of a table, and
 * DREL_TRY hands the first Fault upwards. Only parse_manifest_toml holds the source text, so it is
 * there that render makes the final message. Keys that no reader asks for are passed over without
 * an error.
 */
#include "extension_host/manifest/manifest_toml.h"

#include <charconv>
#include <limits>
#include <optional>

#include <toml++/toml.h>

#include "drel-utils/toml_precheck.h"
#include "extension_host/protocol/value_errors.h"

namespace drel::ext_host {
namespace {

// A mapping failure: its cause and, when known, the place in the file.
struct Fault {
  std::string cause;
  // Left empty when no place is known; render then gives the bare cause.
  std::optional<toml::source_position> at;
};
template <class T>
using Mapped = std::expected<T, Fault>;

Fault fault_at(const toml::node& node, std::string cause) { return Fault{std::move(cause), node.source().begin}; }

// Words what was found for the "invalid type" messages: `args = 7` gives "integer `7`". Dates,
// times and date-times fall to the default.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      // Dumping the string as JSON adds the quotes and escapes line breaks, so the value cannot
      // split the message into more lines.
      return "string " + utils::json::dump_compact(utils::json::Value(node.as_string()->get()));
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + shortest_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

Fault wrong_type(const toml::node& node, std::string_view expected) {
  return fault_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

Mapped<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(wrong_type(node, "a string"));
}

Mapped<double> read_f64(const toml::node& node) {
  // Integers are accepted too, so `default = 5` suits a number option. Beyond 2^53 the conversion
  // may round.
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  if (const auto* f = node.as_floating_point()) return f->get();
  return std::unexpected(wrong_type(node, "f64"));
}

Mapped<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(wrong_type(node, "a boolean"));
}

Mapped<std::uint32_t> read_u32(const toml::node& node) {
  const auto* i = node.as_integer();
  if (i == nullptr) return std::unexpected(wrong_type(node, "u32"));
  // TOML integers are signed and 64 bits wide, so the range is checked before narrowing:
  // 4294967295 passes, while -1 and 4294967296 fail.
  if (i->get() < 0 || i->get() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fault_at(node, "invalid value: " + describe(node) + ", expected u32"));
  return static_cast<std::uint32_t>(i->get());
}

// `read` maps one element, and the list's element type follows from what it returns. The first
// faulty element ends the work with its own Fault, so a caller never sees half a list.
template <class Read>
auto read_list(const toml::node& node, Read read) -> Mapped<std::vector<typename decltype(read(node))::value_type>> {
  using T = typename decltype(read(node))::value_type;
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(wrong_type(node, "a sequence"));
  std::vector<T> out;
  for (const toml::node& element : *array) {
    auto item = read(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads `key` of `table` into `out` when present; a required key that is missing fails.
template <class T, class Read>
std::expected<void, Fault> member(const toml::table& table, std::string_view key, bool required, Read read, T& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    // `out` is left untouched, so the default the caller put there stands.
    if (!required) return {};
    Fault missing{"missing field `" + std::string(key) + "`", std::nullopt};
    // A missing key has no place of its own, so the mark goes to the start of the table that lacks
    // it, if that is known.
    if (table.source().begin) missing.at = table.source().begin;
    return std::unexpected(missing);
  }
  auto value = read(*node);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// Returns from the enclosing function or lambda, whose result must therefore be a std::expected
// that can take a Fault as its error. A successful value is dropped, which suits member, as it
// delivers its result through `out`.
#define DREL_TRY(expr)                                                                             \
  do {                                                                                             \
    if (auto drel_try_ = (expr); !drel_try_) return std::unexpected(std::move(drel_try_.error())); \
  } while (0)

Mapped<ExeSpec> read_exe(const toml::node& node) {
  if (const auto* s = node.as_string()) return ExeSpec(s->get());
  const auto* table = node.as_table();
  // One message serves both mismatches, a node that is neither string nor table and a table with
  // an entry that is no string. It points at the whole "exe" value, not at the entry.
  Fault no_variant = fault_at(node, "data did not match any variant of untagged enum ExeSpec");
  if (table == nullptr) return std::unexpected(no_variant);
  ExeTable out;
  for (const auto& [key, value] : *table) {
    // Entries for other platforms count as well: `{ windows = "bin/run", mac = 1 }` fails even
    // where only "windows" is needed.
    if (!value.is_string()) return std::unexpected(no_variant);
    out.by_platform.emplace_back(std::string(key.str()), value.as_string()->get());
  }
  return ExeSpec(std::move(out));
}

// Accepts `{ value = "b", label = "B" }`, `["b", "B"]` and `["b"]`; without a label, `label` keeps
// its empty default.
Mapped<Choice> read_choice(const toml::node& node) {
  Choice out;
  if (const auto* table = node.as_table()) {
    DREL_TRY(member(*table, "value", true, read_string, out.value));
    DREL_TRY(member(*table, "label", false, read_string, out.label));
    return out;
  }
  if (const auto* array = node.as_array()) {
    if (array->empty()) return std::unexpected(fault_at(node, invalid_length(0, "struct Choice with 2 elements")));
    if (array->size() > 2)
      return std::unexpected(fault_at(node, invalid_length(array->size(), "2 elements in sequence")));
    auto value = read_string(*array->get(0));
    if (!value) return std::unexpected(value.error());
    out.value = std::move(*value);
    if (array->size() == 2) {
      auto label = read_string(*array->get(1));
      if (!label) return std::unexpected(label.error());
      out.label = std::move(*label);
    }
    return out;
  }
  return std::unexpected(wrong_type(node, "struct Choice"));
}

// The fields to read depend on `type`, so the caller must have read it already; `type_node` only
// gives the place for an unknown type.
Mapped<OptionKind> read_kind(const toml::table& table, const std::string& type, const toml::node& type_node) {
  if (type == "choice") {
    option_kind::Choice kind;
    DREL_TRY(member(table, "default", true, read_string, kind.default_value));
    DREL_TRY(member(
        table, "choices", true, [](const toml::node& n) { return read_list(n, read_choice); }, kind.choices));
    return OptionKind(std::move(kind));
  }
  if (type == "bool") {
    option_kind::Bool kind;
    DREL_TRY(member(table, "default", true, read_bool, kind.default_value));
    return OptionKind(kind);
  }
  if (type == "number") {
    option_kind::Number kind;
    DREL_TRY(member(table, "default", true, read_f64, kind.default_value));
    DREL_TRY(member(table, "min", true, read_f64, kind.min));
    DREL_TRY(member(table, "max", true, read_f64, kind.max));
    double step = 0;
    // kind.step is assigned only when the key is present; otherwise it keeps its own default
    // instead of taking the 0 from the local variable.
    const bool has_step = table.get("step") != nullptr;
    DREL_TRY(member(table, "step", false, read_f64, step));
    if (has_step) kind.step = step;
    return OptionKind(kind);
  }
  return std::unexpected(
      fault_at(type_node, "unknown variant `" + type + "`, expected one of `choice`, `bool`, `number`"));
}

Mapped<OptionSpec> read_option(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(wrong_type(node, "struct OptionSpec"));
  OptionSpec out;
  std::string type;
  DREL_TRY(member(*table, "key", true, read_string, out.key));
  DREL_TRY(member(*table, "label", false, read_string, out.label));
  DREL_TRY(member(*table, "description", false, read_string, out.description));
  DREL_TRY(member(*table, "type", true, read_string, type));
  // The dereference relies on the line above, which has already returned if "type" is missing.
  auto kind = read_kind(*table, type, *table->get("type"));
  if (!kind) return std::unexpected(kind.error());
  out.kind = std::move(*kind);
  return out;
}

// "TOML parse error at line 3, column 7", the line itself, a mark under the column, the cause.
std::string render(std::string_view text, const Fault& fault) {
  // Lines count from 1, so a line of 0 means that the place is unknown.
  if (!fault.at || fault.at->line == 0) return fault.cause;
  std::size_t line_no = fault.at->line;
  std::size_t column = fault.at->column == 0 ? 1 : fault.at->column;
  std::string_view rest = text;
  // Steps over line_no - 1 line feeds. If the text has fewer, `rest` ends up empty and the message
  // shows an empty line.
  for (std::size_t i = 1; i < line_no && !rest.empty(); ++i) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  // With CRLF line ends the carriage return is still attached and would end up in the message.
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string number = std::to_string(line_no);
  std::string pad(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += pad + " |\n" + number + " | " + std::string(line) + "\n";
  // Column 8 needs seven spaces before the mark, and a column of 0 was raised to 1 above so that
  // this subtraction cannot wrap.
  out += pad + " | " + std::string(column - 1, ' ') + "^\n";
  out += fault.cause;  // no line feed after the last line: the text ends a log line and a status field
  return out;
}

}  // namespace

std::expected<ManifestFile, std::string> parse_manifest_toml(std::string_view text) {
  // The TOML reader only gets texts it handles soundly (no runaway nesting, no non-ASCII
  // characters outside strings); the refusal reads like its own errors.
  if (auto checked = utils::precheck_toml(text); !checked) {
    Fault refused{checked.error().cause(), std::nullopt};
    // A text refused for its size has no single faulty place, so its message is the cause alone.
    if (checked.error().refusal != utils::TomlRefusal::TooLarge) {
      refused.at = toml::source_position{static_cast<toml::source_index>(checked.error().line),
                                         static_cast<toml::source_index>(checked.error().column)};
    }
    return std::unexpected(render(text, refused));
  }
  toml::table root;
  // Syntax errors arrive as exceptions and are turned into the returned error here, in the same
  // layout as the mapping faults.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(render(text, Fault{std::string(error.description()), error.source().begin}));
  }
  ManifestFile out;
  // A lambda called on the spot gives DREL_TRY something to return from, so a single place below
  // renders the Fault. Keys are read in this fixed order: with faults in both "exe" and "args",
  // the one in "exe" is reported, wherever the two stand in the file.
  auto map = [&]() -> std::expected<void, Fault> {
    DREL_TRY(member(root, "name", false, read_string, out.name));
    DREL_TRY(member(root, "exe", true, read_exe, out.exe));
    DREL_TRY(member(
        root, "args", false, [](const toml::node& n) { return read_list(n, read_string); }, out.args));
    DREL_TRY(member(
        root, "protocol", false, [](const toml::node& n) { return read_list(n, read_u32); }, out.protocol));
    DREL_TRY(member(
        root, "want", false, [](const toml::node& n) { return read_list(n, read_string); }, out.want));
    DREL_TRY(member(
        root, "option", false, [](const toml::node& n) { return read_list(n, read_option); }, out.option));
    return {};
  }();
  if (!map) return std::unexpected(render(text, map.error()));
  return out;
}

}  // namespace drel::ext_host
