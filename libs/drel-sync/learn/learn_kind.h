#pragma once
// The four kinds of learning table, their columns, the identity of a row and the table file
// that belongs to a learning group name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace drel::sync {

enum class LearnKind : std::uint8_t { Temp = 0, Freq = 1, Assoc = 2, Completion = 3 };

inline constexpr std::array<LearnKind, 4> kAllLearnKinds = {LearnKind::Temp, LearnKind::Freq, LearnKind::Assoc,
                                                            LearnKind::Completion};

// "temp", "freq", "assoc", "completion": how contributions and new table heads name a kind.
std::string_view learn_kind_name(LearnKind kind);
std::optional<LearnKind> learn_kind_from_name(std::string_view name);
// "temp.dict.yaml", "freq.table.yaml", "assoc.table.yaml", "completion.table.yaml".
std::string_view learn_table_file_name(LearnKind kind);
// "code", "code", "context", "kind".
std::string_view key_column(LearnKind kind);
std::span<const std::string_view> default_table_columns(LearnKind kind);
// The columns a row carries besides key, text and count, in their fixed order.
std::span<const std::string_view> extra_columns(LearnKind kind);

// The identity of a row: the normalised key, then the text. Ordered by the key's bytes, then
// the text's bytes, a proper prefix first (std::string compares bytes as unsigned).
using RowKey = std::pair<std::string, std::string>;

// temp and freq keys lose every white-space character; assoc and completion keys stay.
RowKey normalize_row_key(LearnKind kind, std::string_view key, std::string_view text);
// The same written over `row`, whose room a walk over many rows reuses.
void normalize_row_key_into(LearnKind kind, std::string_view key, std::string_view text, RowKey& row);
// Whether the key is its own normal form for certain: it has no byte that normalising could
// drop (a space, a control or any non-ASCII byte), or the kind keeps keys as they are. Told
// without building the key, for walks that look most rows up without keeping them.
bool key_plainly_normal(LearnKind kind, std::string_view key);

struct GroupTable {
  LearnKind kind;
  std::string relative_path;  // below the user folder's "data" folder, "/"-separated
  bool operator==(const GroupTable&) const = default;
};

// "completion", or "{folder}/temp|freq|assoc" with a folder holding no "/".
std::optional<GroupTable> group_table_file(std::string_view group);

// The user folder, "data", then each "/"-separated part of `relative`.
std::filesystem::path table_file_path(const std::filesystem::path& user_folder, std::string_view relative);

}  // namespace drel::sync
