// The core's replies to the service's own requests, read the way the link reads them (a
// reply frame's body, decoded and turned into the waiting request's outcome): the edit
// sessions around a batch and around the learning tables ("data.editSessions",
// "data.beginEdit", "data.endEdit"), and the replacement of the statistics when a device
// takes over its former lane ("stats.replaceMonths"). Input: reply bodies separated by NUL
// bytes, one per request in order. A body that is no reply leaves its request to time out;
// when the bodies run out the link has closed.
//
// Whatever the core answers: a session is ended only after it was asked to begin, each is
// begun at most once, a failed begin leaves none begun, and a refused replacement of the
// months fails the takeover.
#include <algorithm>
#include <deque>
#include <set>

#include "backends/memory_backend.h"
#include "drel-sync-ipc/messages.h"
#include "drel-sync/learn/edit_sessions.h"
#include "drel-sync/learn/start_modes.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/temp_folder.h"
#include "fuzz_input.h"
#include "sync/core/linked_learn_core.h"
#include "sync/core/stdin_reader.h"
#include "sync/local/edit_sessions.h"

namespace {

namespace service = drel::sync_service;
namespace sync = drel::sync;
using drel::utils::json::Value;

class RepliesFromInput final : public service::CoreLink {
 public:
  explicit RepliesFromInput(std::vector<std::string_view> bodies) : bodies_(bodies.begin(), bodies.end()) {}

  ReplyOutcome core_request(std::string_view method, Value params) override {
    const Value& path = params.is_object() && params.contains("path") ? params["path"] : Value();
    sent.emplace_back(std::string(method), path.is_string() ? path.get<std::string>() : std::string());
    ReplyOutcome outcome = next_outcome();
    answered_ok.push_back(outcome.has_value());
    return outcome;
  }
  void core_send(const drel::ipc::FromSync&) override {}

  std::size_t count(std::string_view method) const {
    return static_cast<std::size_t>(std::ranges::count_if(sent, [&](const auto& s) { return s.first == method; }));
  }

  std::vector<std::pair<std::string, std::string>> sent;  // method, path
  std::vector<bool> answered_ok;                          // per request in `sent`

 private:
  ReplyOutcome next_outcome() {
    if (bodies_.empty()) return std::unexpected(service::CoreError::closed());
    const std::string_view body = bodies_.front();
    bodies_.pop_front();
    auto message = drel::ipc::decode_to_sync(body);
    auto* reply = message ? std::get_if<drel::ipc::ReplyMsg>(&message->body) : nullptr;
    if (reply == nullptr) return std::unexpected(service::CoreError::timed_out());
    return service::reply_outcome(*reply);
  }

  std::deque<std::string_view> bodies_;
};

// Every path is ended only after its begin was asked for, and begun at most once.
void check_sessions(const std::vector<std::pair<std::string, std::string>>& sent) {
  std::set<std::string> asked;
  for (const auto& [method, path] : sent) {
    if (method == "data.beginEdit") DREL_FUZZ_CHECK(asked.insert(path).second);
    if (method == "data.endEdit") DREL_FUZZ_CHECK(asked.contains(path));
  }
}

void batch_sessions(std::vector<std::string_view> bodies) {
  RepliesFromInput core(std::move(bodies));
  const std::vector<std::string> keys{"build/a.yaml", "data/b.txt", "c.custom.yaml"};
  std::vector<std::string> begun;
  auto outcome = service::begin_edit_sessions(core, keys, begun);
  DREL_FUZZ_CHECK(outcome ? begun == keys : begun.empty());
  if (!outcome) DREL_FUZZ_CHECK(!outcome.error().text.empty());
  service::end_edit_sessions(core, begun);
  check_sessions(core.sent);
}

void table_sessions(std::vector<std::string_view> bodies) {
  RepliesFromInput link(std::move(bodies));
  service::LinkedLearnCore core(link);
  std::vector<sync::LearnGroup> groups;
  for (const char* name : {"pinyin/freq", "pinyin/temp", "completion"}) {
    groups.push_back({name, sync::group_table_file(name)->kind, {}});
  }
  auto open = sync::query_edit_sessions(core, groups);
  if (!open) return;
  DREL_FUZZ_CHECK(open->size() <= groups.size());
  std::set<std::string> skipped;
  const sync::BegunEdits begun = sync::begin_table_edits(core, *open, skipped);
  DREL_FUZZ_CHECK(begun.groups.size() + skipped.size() == open->size());
  DREL_FUZZ_CHECK(begun.paths.size() >= begun.groups.size());
  (void)sync::end_table_edits(core, begun.paths);
  check_sessions(link.sent);
}

void takeover_months(std::vector<std::string_view> bodies) {
  const drel::utils::testing::TempFolder folder;
  sync::LearnContext context;
  context.userdata_dir = folder / "user";
  context.state_dir = folder / "state";
  context.device_id = "pc-a";
  context.library = "webdav\nhttp://store\nCHECK";
  context.now = 1'700'000'000;
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(7);
  drel::test::MemoryBackend store;
  sync::LearnState state;
  RepliesFromInput link(std::move(bodies));
  service::LinkedLearnCore core(link);
  // This installation's data already counts under the former id: the core's months are
  // replaced by the lane's (none here).
  auto made = sync::initialise_learn_state(context, core, state, sync::LearnStart::claim("pc-z", true), store,
                                           sync::SecretKey(key_bytes));
  DREL_FUZZ_CHECK(link.count("stats.replaceMonths") == 1);
  const auto replaced =
      std::ranges::find(link.sent, "stats.replaceMonths", &std::pair<std::string, std::string>::first);
  DREL_FUZZ_CHECK(made.has_value() == link.answered_ok[static_cast<std::size_t>(replaced - link.sent.begin())]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    drel::utils::set_stderr_sink_for_tests([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const auto bodies = drel::fuzz::split_parts(drel::fuzz::as_text(data + 1, size - 1), 16);
  switch (data[0] % 3) {
    case 0: batch_sessions(bodies); break;
    case 1: table_sessions(bodies); break;
    default: takeover_months(bodies); break;
  }
  return 0;
}
