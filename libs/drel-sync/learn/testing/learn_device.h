#pragma once
// A device of the learning tests: its own user and state folders, a scripted core that
// answers edit-session requests, and a round that does what the service does around the
// learning round (choose a start mode or settle a pending rewrite, record local edits, run).
#include <array>
#include <cerrno>
#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_round.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/learn/local_recording.h"
#include "drel-sync/learn/materialize.h"
#include "drel-sync/learn/start_modes.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync::testing {

inline constexpr std::string_view kFreqHead = "---\nname: freq\ncolumns: [code, text, count, last_used]\n...\n";
inline constexpr std::string_view kTempHead = "---\ncolumns: [code, text, weight, count, created_at]\n...\n";

inline SecretKey test_files_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  return SecretKey(bytes);
}

class ScriptedCore : public LearnCoreRequests {
 public:
  std::expected<utils::json::Value, CoreFailure> request(std::string_view method, utils::json::Value params) override {
    requests.emplace_back(std::string(method), params.is_object() && params.contains("path")
                                                   ? params["path"].get<std::string>()
                                                   : std::string());
    if (method == "data.editSessions") {
      if (refuse_sessions) return std::unexpected(CoreFailure{"核心忙"});
      auto sessions = utils::json::Value::array();
      for (const auto& file : open_files) sessions.push_back({{"file", file}});
      return sessions;
    }
    if (method == "data.beginEdit") {
      auto refusal = refuse_begin.find(requests.back().second);
      if (refusal != refuse_begin.end()) return std::unexpected(refusal->second);
    }
    if (method == "stats.replaceMonths") {
      replaced_months.push_back(params);
      if (refuse_months) return std::unexpected(CoreFailure{"不行"});
    }
    return utils::json::Value();
  }

  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& [m, path] : requests) n += m == method;
    return n;
  }

  std::vector<std::pair<std::string, std::string>> requests;  // method, path
  std::vector<std::string> open_files;
  std::map<std::string, CoreFailure> refuse_begin;  // table path -> why the begin fails
  bool refuse_sessions = false;                     // every "data.editSessions" fails
  std::vector<utils::json::Value> replaced_months;
  bool refuse_months = false;
};

class LearnDevice {
 public:
  explicit LearnDevice(std::string id, std::string library = "webdav\nhttp://store\nCHECK") {
    context.userdata_dir = folder.path() / "user";
    context.state_dir = folder.path() / "state";
    context.device_id = std::move(id);
    context.library = std::move(library);
    context.now = 1'700'000'000;
    std::filesystem::create_directories(context.userdata_dir / "data" / "pinyin");
  }

  // One sync round's learning part, as the service drives it, with the memo the service keeps.
  std::expected<LearnReport, std::string> round(StorageBackend& store, LearnRoundIo io = {}) {
    auto skipped = prepare(store);
    if (!skipped) return std::unexpected(skipped.error());
    // The round takes the memo's note of the state file before it saves anything.
    if (use_memo) io.memo = &memo;
    if (!use_memo) memo.state_unknown();
    auto outcome = run_learn_round(context, core, store, test_files_key(), state, *skipped, io);
    if (outcome) memo.state_saved(context);
    return outcome;
  }

  // What the service does before the file round: choose a start mode or settle a pending
  // rewrite, then record the local edits. The groups whose edit the core refused.
  std::expected<std::set<std::string>, std::string> prepare(StorageBackend& store) {
    const bool current = keep_state && memo.state_current(context);
    memo.state_unknown();
    if (current) {
      if (auto settled = resolve_pending_materialization(context, state); !settled) {
        return std::unexpected(settled.error());
      }
    } else if (!learn_state_exists(context.state_dir, context.library)) {
      auto lanes = list_learn_lanes(store);
      if (!lanes) return std::unexpected(std::string("listing"));
      LearnStart mode = LearnStart::fresh();
      if (lanes->contains(context.device_id)) {
        mode = LearnStart::claim(context.device_id, false);
      } else if (find_previous_learn_state(context.state_dir, context.library)) {
        mode = LearnStart::rejoin();
      }
      last_mode = learn_start_text(mode);
      if (auto made = initialise_learn_state(context, core, state, mode, store, test_files_key()); !made) {
        return std::unexpected(made.error());
      }
    } else {
      auto loaded = load_own_learn_state(context);
      if (!loaded) return std::unexpected(loaded.error());
      state = std::move(*loaded);
      if (auto settled = resolve_pending_materialization(context, state); !settled) {
        return std::unexpected(settled.error());
      }
    }
    memo.state_saved(context);
    auto recorded = record_local_learn_edits(context, core, state, use_memo ? &memo : nullptr);
    if (!recorded) return std::unexpected(recorded.error());
    memo.state_saved(context);
    return std::move(recorded->skipped);
  }

  // Lets go of what the device holds between rounds, as its process ending would: its next
  // round reads the state from its folder again.
  void forget_memory() {
    state = LearnState{};
    memo = LearnMemo{};
  }

  std::filesystem::path table_path(std::string_view group) const {
    return table_file_path(context.userdata_dir, group_table_file(group)->relative_path);
  }

  void write_table(std::string_view group, std::string_view text) const {
    auto path = table_path(group);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string table_text(std::string_view group) const {
    auto path = table_path(group);
    return std::filesystem::exists(path) ? utils::testing::read_text(path) : std::string();
  }

  // code\ttext -> count (and the extras after a "|") of the group's table.
  std::map<std::string, std::string> rows(std::string_view group) const {
    auto table = parse_learn_table(group_table_file(group)->kind, table_text(group));
    std::map<std::string, std::string> out;
    if (!table) return {{"<unparsable>", ""}};
    for (const auto& [key, row] : table->rows) {
      std::string value = std::to_string(row.count);
      for (const auto& extra : row.extras) value += "|" + extra;
      out[row.key + "\t" + row.text] = value;
    }
    return out;
  }

  utils::testing::TempFolder folder;
  LearnContext context;
  LearnState state;
  ScriptedCore core;
  std::string last_mode;
  LearnMemo memo;
  // Keeps the state in memory between rounds, as the service does, instead of loading it each
  // round; off where a test changes `state` between rounds to stand for a state on disk.
  bool keep_state = false;
  // Off to measure a round that rebuilds every group, as a new process does.
  bool use_memo = true;
};

// A freq table of "code text count" rows.
inline std::string freq_table(const std::map<std::string, std::uint64_t>& rows) {
  std::string text(kFreqHead);
  for (const auto& [code_text, count] : rows) {
    auto tab = code_text.find(' ');
    text += code_text.substr(0, tab) + "\t" + code_text.substr(tab + 1) + "\t" + std::to_string(count) + "\t1\n";
  }
  return text;
}

// Fails the rename that puts the n-th learning table in place, as a crash between the table
// writes of one round would leave it.
class FailingTableWrite : public platform::FileSystem {
 public:
  explicit FailingTableWrite(int fail_at) : fail_at_(fail_at) {}
  platform::SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir,
                                      const std::string& to) override {
    if (to.ends_with(".table.yaml") && ++seen_ == fail_at_) return std::unexpected(platform::SysError{EIO});
    return FileSystem::rename_at(from_dir, from, to_dir, to);
  }

 private:
  int fail_at_;
  int seen_ = 0;
};

}  // namespace drel::sync::testing
