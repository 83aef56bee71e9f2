/*
 * Pins the exact user sentences of sync errors, so a change of wording or of prefix shows up as a
 * failed comparison. The first test takes the kinds other than Crypto, which the second covers.
 */
#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"

namespace drel::sync {
namespace {

TEST(SyncErrorText, EveryKind) {
  EXPECT_EQ(user_text(SyncError::local("磁盘已满")), "本地文件处理失败：磁盘已满");
  // A busy folder's failure is shown marked for a retry soon, as the core reads it.
  const SyncError busy = SyncError::local(LocalError::retry_later("main/user.dict.yaml 正在被编辑，本轮暂不同步"));
  EXPECT_EQ(user_text(busy), "本地文件处理失败：[稍后重试]main/user.dict.yaml 正在被编辑，本轮暂不同步");
  EXPECT_EQ(log_text(busy), "本地存储: [稍后重试]main/user.dict.yaml 正在被编辑，本轮暂不同步");
  EXPECT_EQ(user_text(SyncError::not_initialized()), "远端还没有同步库");
  EXPECT_EQ(user_text(SyncError::already_initialized()), "远端已有同步库，请粘贴同步密钥加入");
  EXPECT_EQ(user_text(SyncError::device_id_in_use("pc")), "另一台设备在使用相同设备号（pc），请给本机改号");
  // An empty text comes back empty, which shows that the user form adds nothing to a halt; the log
  // form would put its prefix there.
  EXPECT_EQ(user_text(SyncError::halted("")), "");
  EXPECT_EQ(user_text(SyncError::message("请更新")), "请更新");
  // Compared with the storage overload's own result, so this checks that the wrapped error is
  // handed on, not how the quota sentence is worded.
  auto quota = StorageError::quota(true);
  EXPECT_EQ(user_text(SyncError::from(quota)), user_text(quota));
}

TEST(SyncErrorText, CryptoTextsCarryNoKindPrefix) {
  EXPECT_EQ(user_text(SyncError::from(CryptoError::wrong_key())), "同步密钥不对");
  EXPECT_EQ(user_text(SyncError::from(CryptoError::corrupt())), "远端数据无法解密：已损坏，或同步密钥不对");
  EXPECT_EQ(user_text(SyncError::from(CryptoError::format("x"))), "远端格式不认识（x）");
  EXPECT_EQ(user_text(SyncError::from(CryptoError::unsupported_format())), "远端同步库格式不受支持，请重置远端");
  EXPECT_EQ(user_text(SyncError::from(CryptoError::newer_version())),
            "同步数据来自更新的版本，请把岚墨输入法更新到最新版本");
}

}  // namespace
}  // namespace drel::sync
