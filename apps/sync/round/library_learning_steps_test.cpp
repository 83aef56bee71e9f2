/*
 * Runs the learning steps against an in-memory store and a fake core link, with a temporary folder
 * for each device. In the first test two devices take turns, prepare and then run_round, so that
 * what the first publishes reaches the second one's table. The second test gives a device
 * receive-only access and counts the store's writes.
 */
#include "sync/round/library_learning_steps.h"

#include <fstream>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/testing/fake_core_link.h"

namespace drel::sync_service {
namespace {

using utils::testing::read_text;
using utils::testing::TempFolder;

constexpr std::string_view kTable = "---\ncolumns: [code, text, count, last_used]\n...\nni\t你\t3\t1\n";

// The same 32 bytes on each call, so both devices and both steps work under one key.
sync::SecretKey files_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(9);
  return sync::SecretKey(bytes);
}

// The library string is equal for each device while id and folders differ, which makes two of them
// peers on one store.
struct Device {
  explicit Device(std::string id) {
    context.library = "webdav\nhttp://store\nCHECK";
    context.state_dir = folder.path() / "state";
    context.userdata_dir = folder.path() / "user";
    context.device_id = std::move(id);
    context.now = 1'700'000'000;
    std::filesystem::create_directories(context.userdata_dir / "data" / "pinyin");
  }
  std::filesystem::path table() const { return context.userdata_dir / "data" / "pinyin" / "freq.table.yaml"; }

  TempFolder folder;
  std::shared_ptr<testing::FakeCoreLink> core = std::make_shared<testing::FakeCoreLink>();
  sync::LearnContext context;
};

TEST(LibraryLearningSteps, PrepareAndRunCarryARowToThePeerThroughTheCoreLink) {
  std::string log;
  utils::set_stderr_sink_for_tests([&](std::string_view line) { log += line; });
  test::MemoryBackend store;
  Device a("pc-a"), b("pc-b");
  // The temporary stream closes at the end of this statement, so the row is on disk before prepare
  // runs.
  std::ofstream(a.table()) << kTable;

  // Order matters: pc-a meets an empty store and publishes, then pc-b finds pc-a's lane there.
  for (Device* d : {&a, &b}) {
    LibraryLearningSteps steps(d->core);
    auto prepared = steps.prepare(store, d->context, files_key());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(*prepared, LearnPreparation::Prepared);
    auto report = steps.run_round(store, d->context, files_key());
    ASSERT_TRUE(report) << report.error();
    // The lanes come from the listing taken before this device published.
    EXPECT_EQ(report->lanes, d == &a ? std::set<std::string>{} : std::set<std::string>{"pc-a"});
    EXPECT_EQ(learn_last_ok_of(d->context.state_dir, d->context.library), d->context.now);
  }
  utils::set_stderr_sink_for_tests({});
  EXPECT_NE(log.find("学习数据私有状态不存在，按 Fresh 初始化"), std::string::npos) << log;
  EXPECT_NE(read_text(b.table()).find("ni\t你\t3\t1\n"), std::string::npos) << read_text(b.table());

  // The peer's table is rewritten inside a single edit session, begun and ended once.
  std::vector<std::string> methods;
  for (const auto& request : b.core->requests()) methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"data.editSessions", "data.beginEdit", "data.endEdit"}));
}

TEST(LibraryLearningSteps, APublishBlockedRoundUploadsNothing) {
  test::MemoryBackend store;
  Device a("pc-a");
  std::ofstream(a.table()) << kTable;
  // Set by hand here; in a round prepare_learning chooses the access.
  a.context.access = sync::LearnAccess::ReceiveOnly;
  LibraryLearningSteps steps(a.core);
  ASSERT_TRUE(steps.prepare(store, a.context, files_key()));
  ASSERT_TRUE(steps.run_round(store, a.context, files_key()));
  EXPECT_EQ(store.count(test::StorageOp::Put), 0u);
}

}  // namespace
}  // namespace drel::sync_service
