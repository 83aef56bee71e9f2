/*
 * Pins the exact texts of the library's error types, and the values callers branch on: the
 * retry-later kind, the mass deletion counts and the link error codes. The expected sentences are
 * written out in full instead of being taken from the shared constants, so a change of wording
 * shows up here. A wrapped error keeps its own display behind the prefix of the error around it.
 */
#include <gtest/gtest.h>

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/errors/learn_format_error.h"
#include "drel-sync/errors/link_error.h"
#include "drel-sync/errors/login_error.h"
#include "drel-sync/errors/sync_error.h"

namespace drel::sync {
namespace {

TEST(SyncErrorDisplay, NestsTheWrappedErrorsDisplay) {
  // The flag picks between two quota texts: true for an expired, read-only service, false for a
  // full store.
  EXPECT_EQ(log_text(SyncError::from(StorageError::quota(true))), "后端: 官方同步已到期，云端数据只读");
  EXPECT_EQ(log_text(SyncError::from(StorageError::quota(false))), "后端: 云端空间已满");
  EXPECT_EQ(log_text(SyncError::from(StorageError::transient("timed out"))), "后端: transient: timed out");
  // Two prefixes stack up: one from the SyncError for the crypto source, one from the CryptoError
  // for its Format kind.
  EXPECT_EQ(log_text(SyncError::from(CryptoError::format("清单: missing field `files`"))),
            "加密: 格式错误: 清单: missing field `files`");
  EXPECT_EQ(log_text(SyncError::from(CryptoError::corrupt())), "加密: 对象解密失败（损坏或被调换）");
}

TEST(SyncErrorDisplay, EveryKindHasItsTemplate) {
  EXPECT_EQ(log_text(SyncError::local("读取 a 失败: x")), "本地存储: 读取 a 失败: x");
  EXPECT_EQ(log_text(SyncError::not_initialized()), "远端未初始化");
  EXPECT_EQ(log_text(SyncError::already_initialized()), "远端已初始化");
  EXPECT_EQ(log_text(SyncError::halted("检测到大批量删除")), "同步已停止，等待用户处理: 检测到大批量删除");
  // Quotes inside the device id appear as they are, without escaping.
  EXPECT_EQ(log_text(SyncError::device_id_in_use("pc-\"1\"")), "另一台设备在使用相同设备号（pc-\"1\"），请给本机改号");
}

// The retry-later kind and the guard's counts travel as values beside the text.
TEST(SyncErrorKinds, RetryLaterAndTheMassDeletionCountsAreKinds) {
  EXPECT_TRUE(SyncError::local(LocalError::retry_later("核心正在编辑 a.yaml")).retry_later());
  EXPECT_FALSE(SyncError::local(LocalError::failed("磁盘已满")).retry_later());
  EXPECT_FALSE(SyncError::local("磁盘已满").retry_later());
  EXPECT_FALSE(SyncError::message("x").retry_later());
  // The text bears no trace of the kind, so a caller has to ask `retry_later()` and cannot tell
  // from the wording.
  EXPECT_EQ(SyncError::local(LocalError::retry_later("x")).text, "x");

  // 25 files to be deleted out of 30 synced; both numbers must come back as values and inside the
  // sentence.
  const SyncError halt = SyncError::mass_deletion_halt({25, 30});
  EXPECT_EQ(halt.kind, SyncError::Kind::Halted);
  EXPECT_EQ(halt.mass_deletion, (MassDeletion{25, 30}));
  EXPECT_EQ(log_text(halt),
            "同步已停止，等待用户处理: 检测到大批量删除：本次将删除 25 个文件（已同步共 30 "
            "个），请确认本机用户目录完好后再继续");
  // The same wording given to `halted` yields no counts: they come from the factory's argument and
  // are not parsed out of the text.
  EXPECT_FALSE(SyncError::halted("检测到大批量删除：本次将删除 25 个文件").mass_deletion);
}

// A message gets no prefix, and an empty one stays empty instead of being replaced by a default
// sentence.
TEST(SyncErrorDisplay, MessagesStayUnchangedEvenWhenEmpty) {
  EXPECT_EQ(log_text(SyncError::message("")), "");
  EXPECT_EQ(log_text(SyncError::message("只能接收")), "只能接收");
  EXPECT_EQ(log_text(StorageError::message("")), "");
}

TEST(CryptoErrorDisplay, OwnDisplayAndUserTextDiffer) {
  struct Case {
    CryptoError error;
    const char* display;
    const char* user;
  };
  // The two columns differ for Corrupt and Format only. The user's sentence for Corrupt also
  // mentions a wrong key, which the log text leaves out.
  const Case cases[] = {
      {CryptoError::wrong_key(), "同步密钥不对", "同步密钥不对"},
      {CryptoError::unsupported_format(), "远端同步库格式不受支持，请重置远端", "远端同步库格式不受支持，请重置远端"},
      {CryptoError::corrupt(), "对象解密失败（损坏或被调换）", "远端数据无法解密：已损坏，或同步密钥不对"},
      {CryptoError::format("密钥长度不对"), "格式错误: 密钥长度不对", "远端格式不认识（密钥长度不对）"},
      {CryptoError::newer_version(), "同步数据来自更新的版本，请把岚墨输入法更新到最新版本",
       "同步数据来自更新的版本，请把岚墨输入法更新到最新版本"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.error), c.display);
    EXPECT_EQ(user_text(c.error), c.user);
  }
}

TEST(LinkErrorDisplay, TextsAndCodes) {
  EXPECT_EQ(user_text(LinkError::Broken), "配置文本不完整或已损坏，请重新复制完整内容");
  EXPECT_EQ(user_text(LinkError::NeedPassphrase), "这段配置文本设了口令，请输入口令");
  EXPECT_EQ(user_text(LinkError::BadPassphrase), "口令不对");
  EXPECT_EQ(user_text(LinkError::TooNew), "配置文本来自更新版本的岚墨输入法，请先升级本机");
  // The codes are plain identifiers, tested apart from the sentences so that rewording a text
  // leaves them alone.
  EXPECT_EQ(link_error_code(LinkError::Broken), "broken");
  EXPECT_EQ(link_error_code(LinkError::NeedPassphrase), "need_passphrase");
  EXPECT_EQ(link_error_code(LinkError::BadPassphrase), "bad_passphrase");
  EXPECT_EQ(link_error_code(LinkError::TooNew), "too_new");
}

TEST(LoginErrorText, FixedKindsHaveTheirTextsAndTheOthersCarryTheirs) {
  using Kind = LoginError::Kind;
  // Kinds made with `of` bring a fixed sentence; `client_outdated`, `network` and `other` show the
  // text they were given, with nothing added.
  const struct {
    LoginError error;
    std::string text;
  } cases[] = {
      {LoginError::of(Kind::DeviceLimit), "设备数已满，请到账号中心移除不用的设备后重试"},
      {LoginError::of(Kind::AccessDenied), "已取消授权"},
      {LoginError::of(Kind::ExpiredToken), "验证码已过期，请重新获取"},
      {LoginError::of(Kind::Cancelled), "已取消登录"},
      {LoginError::of(Kind::TimedOut), "等待授权超时，请重试"},
      {LoginError::of(Kind::OtherAccount), "配置文本属于另一个账号"},
      {LoginError::client_outdated("新版本"), "新版本"},
      {LoginError::network("官方同步 登录: Connection Failed: Failed to connect"),
       "官方同步 登录: Connection Failed: Failed to connect"},
      {LoginError::other("官方同步 登录: HTTP 400"), "官方同步 登录: HTTP 400"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_text(c.error), c.text);
}

TEST(LearnFormatErrorDisplay, EveryKind) {
  EXPECT_EQ(log_text(LearnFormatError::newer()), "贡献文件版本高于本程序支持");
  // Only Format adds its message, after a full-width colon, unlike the ASCII colon and space in
  // the CryptoError text.
  EXPECT_EQ(log_text(LearnFormatError::format("第 3 行缺少字段")), "贡献文件格式错误：第 3 行缺少字段");
  EXPECT_EQ(log_text(LearnFormatError::inflate()), "解压失败");
}

}  // namespace
}  // namespace drel::sync
