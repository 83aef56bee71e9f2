#pragma once
// Typing-statistics months: one TOML file per month in the user folder's "data/stats". The
// own months are published as lane files "stats/{month}"; the peers' months are copied from
// their mirrors into "data/stats/devices/{device}/" where the core reads them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// Exactly "dddd-dd.toml" (no range test on the digits).
bool is_month_file_name(std::string_view name);

// "stats/{month}" -> bytes of every own month file; an unlistable folder gives none, an
// unreadable month "读取 {} 失败: {}".
std::expected<std::map<std::string, utils::Bytes>, std::string> list_stats_months(
    const std::filesystem::path& user_folder);

// Brings "data/stats/devices" in line with the peers' current mirrors (or removes it when
// statistics sync is off); the number of month files written.
std::uint64_t write_peer_stats(const LearnContext& context, const LearnState& state,
                               std::vector<std::string>& warnings);

// Deletes "data/stats/devices" with everything in it; the outcome is logged.
void remove_other_devices_stats(const std::filesystem::path& user_folder);

// "不是 UTF-8", or the TOML reader's report with the line and a caret under the column.
std::expected<toml::table, std::string> parse_stats_month(utils::ByteView bytes);

}  // namespace drel::sync
