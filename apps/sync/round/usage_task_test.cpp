#include "sync/round/usage_task.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/errors/storage_error.h"

namespace drel::sync_service {
namespace {

// Failures reach the user in the same words as a round's failures.
TEST(QueryUsage, FailuresUseTheSharedUserTexts) {
  test::MemoryBackend backend;
  auto cancelled = query_usage(backend, sync::SecretKey{}, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "本地文件处理失败：统计已取消");

  backend.fail_next(test::StorageOp::List, "", sync::StorageError::auth("401"));
  auto refused = query_usage(backend, sync::SecretKey{}, [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sync::user_text(sync::StorageError::auth("401")));
}

}  // namespace
}  // namespace drel::sync_service
