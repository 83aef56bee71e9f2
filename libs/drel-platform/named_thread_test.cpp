/*
 * Checks that the body already runs under the thread's name, cut from 24 bytes to 15.
 */
#include "drel-platform/named_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

TEST(NamedThread, RunsTheBodyUnderItsName) {
  std::string seen;
  auto thread = start_named_thread("sync-dirty-scan-and-more", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(thread);
  // `seen` may be read only after the join.
  thread->join();
  EXPECT_EQ(seen, "sync-dirty-scan");
}

}  // namespace
}  // namespace drel::platform
