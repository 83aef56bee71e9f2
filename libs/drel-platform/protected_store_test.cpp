/*
 * Runs the store against real files in a fresh temporary folder per test, and checks the default
 * key path through environment variables. The fixture's options() gives the same blob and key
 * paths on each call, so separate stores in one test share their files, while a test varies the
 * uid, machine id or file system to play another account or a failing disk. BlobWatch and
 * FailingRenames override a few FileSystem calls to inject errors at chosen steps, and the other
 * calls still reach the disk.
 */
#include "drel-platform/protected_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "drel-utils/testing/expected.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

utils::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return utils::Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool contains(const utils::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class ProtectedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "protected-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write_file(root_ / "machine-id", "0123456789abcdef\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Neither state nor config exists at first, so a first save has to create both folders. Leaving
  // files at its default keeps the real file system.
  ProtectedFileOptions options(uid_t uid = ::getuid(), std::string machine = "machine-id") const {
    ProtectedFileOptions o;
    o.blob_path = root_ / "state" / "secrets.bin";
    o.key_path = root_ / "config" / "drelinput" / "secret-store.key";
    o.machine_id_path = root_ / machine;
    o.uid = uid;
    return o;
  }

  std::string load_error(ProtectedFileStore& store) {
    auto loaded = store.load_secret_bytes();
    EXPECT_FALSE(loaded.has_value());
    // A load that wrongly succeeds yields an empty string, since error() may not be called on a
    // result that holds a value; the caller's comparison then fails as well.
    return loaded ? std::string() : loaded.error();
  }

  fs::path root_;
};

constexpr std::string_view kPlain = R"({"dek":"c2VjcmV0LWtleS1ieXRlcy10aGlydHktdHdvISE=","password":"hunter2"})";

TEST_F(ProtectedStoreTest, SavedBytesLoadBackAndNeverAppearInTheClear) {
  ProtectedFileStore store(options());
  ASSERT_HAS_VALUE(store.save_secret_bytes(utils::as_bytes(kPlain)));

  auto loaded = store.load_secret_bytes();
  ASSERT_HAS_VALUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->text(), kPlain);

  utils::Bytes raw = read_file(options().blob_path);
  ASSERT_EQ(raw.size(), 4 + 24 + kPlain.size() + 16);
  EXPECT_EQ(utils::as_text(raw).substr(0, 4), "DRS1");
  EXPECT_FALSE(contains(raw, "hunter2"));
  EXPECT_FALSE(contains(raw, "c2VjcmV0"));
  EXPECT_EQ(mode_of(options().blob_path), 0600u);
  EXPECT_EQ(mode_of(options().key_path), 0600u);
  EXPECT_EQ(mode_of(options().key_path.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(options().key_path), 32u);
  // No temporary is left beside either file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "state"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(options().key_path.parent_path()), {}), 1);
}

TEST_F(ProtectedStoreTest, NothingStoredLoadsAsNoneAndCreatesNoKey) {
  ProtectedFileStore store(options());
  auto loaded = store.load_secret_bytes();
  ASSERT_HAS_VALUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(options().key_path));
}

TEST_F(ProtectedStoreTest, BlobFromAnotherUserOrMachineDoesNotOpen) {
  ProtectedFileStore(options()).save_secret_bytes(utils::as_bytes(kPlain)).value();
  write_file(root_ / "other-machine-id", "fedcba9876543210\n");

  // The uid given here enters the associated data alone. The key file still belongs to the running
  // user and passes its checks, so all three stores fail at the tag check with the same text.
  ProtectedFileStore other_user(options(::getuid() + 1));
  ProtectedFileStore other_machine(options(::getuid(), "other-machine-id"));
  ProtectedFileStore no_machine_id(options(::getuid(), "missing-machine-id"));
  for (ProtectedFileStore* store : {&other_user, &other_machine, &no_machine_id}) {
    EXPECT_EQ(load_error(*store), "DPAPI 解密失败（换了用户或机器？）: 密文校验失败");
  }
}

TEST_F(ProtectedStoreTest, MachineIdIsItsFirstLineTrimmed) {
  ProtectedFileStore(options()).save_secret_bytes(utils::as_bytes(kPlain)).value();
  // Cut at the newline, the first line holds 2 blanks, the 16 id characters at positions 2 to 17,
  // then a space and a tab. Trimming takes 17 - 2 + 1 = 16 characters, the same id the blob was
  // sealed with.
  write_file(root_ / "padded-machine-id", "  0123456789abcdef \t\nsecond line\n");
  ProtectedFileStore padded(options(::getuid(), "padded-machine-id"));
  auto loaded = padded.load_secret_bytes();
  ASSERT_HAS_VALUE(loaded);
  EXPECT_EQ((*loaded)->text(), kPlain);
}

TEST_F(ProtectedStoreTest, DamagedBlobsAreRefusedAsBadCipher) {
  ProtectedFileStore store(options());
  store.save_secret_bytes(utils::as_bytes(kPlain)).value();
  const utils::Bytes good = read_file(options().blob_path);
  std::string good_text(utils::as_text(good));

  std::string flipped = good_text;
  // Ciphertext starts at 4 + 24 = 28, so byte 40 lies inside it and one changed bit must break the
  // tag.
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  std::string wrong_magic = good_text;
  wrong_magic[3] = '2';
  // 43 bytes is one short of the minimum 44 and fails on size, as the empty blob does. 60 bytes
  // passes the size and magic tests but ends inside the ciphertext, so the 16 bytes taken as the
  // tag are wrong.
  for (std::string damaged : {good_text.substr(0, 43), std::string(), wrong_magic, flipped, good_text.substr(0, 60)}) {
    write_file(options().blob_path, damaged);
    EXPECT_EQ(load_error(store), "DPAPI 解密失败（换了用户或机器？）: 密文校验失败") << damaged.size();
  }
}

TEST_F(ProtectedStoreTest, MissingOrForeignKeyFileIsRefused) {
  ProtectedFileStore store(options());
  store.save_secret_bytes(utils::as_bytes(kPlain)).value();
  const fs::path key = options().key_path;
  const std::string key_text = key.string();

  ::chmod(key.c_str(), 0640);
  // The mode is checked on a load and on a save alike. The save must fail instead of making a new
  // key, because only ENOENT leads to creation.
  EXPECT_EQ(load_error(store),
            "DPAPI 解密失败（换了用户或机器？）: 密钥文件 " + key_text + " 不可用: Permission denied");
  auto refused = store.save_secret_bytes(utils::as_bytes(kPlain));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "DPAPI 加密失败: 密钥文件 " + key_text + " 不可用: Permission denied");
  ::chmod(key.c_str(), 0600);

  fs::rename(key, root_ / "real.key");
  fs::create_symlink(root_ / "real.key", key);
  // The link leads to a valid key owned by this user, so the refusal comes from O_NOFOLLOW.
  EXPECT_NE(load_error(store).find("不可用"), std::string::npos);
  fs::remove(key);

  // A load never creates the key: a blob without its key is a failure to open.
  EXPECT_EQ(load_error(store),
            "DPAPI 解密失败（换了用户或机器？）: 密钥文件 " + key_text + " 不可用: No such file or directory");
  EXPECT_FALSE(fs::exists(key));

  // Five bytes instead of 32. The chmod matters: the mode is checked before the size, and a umask
  // default such as 0644 would give the permission error instead.
  write_file(key, "short");
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(load_error(store),
            "DPAPI 解密失败（换了用户或机器？）: 密钥文件 " + key_text + " 不可用: Invalid argument");
}

// Eight threads save separate blobs but share one key path, so several may find the key missing
// and draw their own. One link succeeds; a thread that gets EEXIST drops its key and reads the
// winner's.
TEST_F(ProtectedStoreTest, ConcurrentFirstSavesAgreeOnOneKey) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      ProtectedFileOptions o = options();
      o.blob_path = root_ / "state" / ("secrets-" + std::to_string(i) + ".bin");
      ASSERT_HAS_VALUE(ProtectedFileStore(o).save_secret_bytes(utils::as_bytes(kPlain)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ProtectedFileOptions o = options();
    o.blob_path = root_ / "state" / ("secrets-" + std::to_string(i) + ".bin");
    // A fresh store reads the key now on disk; a blob sealed with a losing key would fail to open
    // here.
    auto loaded = ProtectedFileStore(o).load_secret_bytes();
    ASSERT_HAS_VALUE(loaded) << i;
    EXPECT_EQ((*loaded)->text(), kPlain);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(options().key_path.parent_path()), {}), 1);
}

TEST_F(ProtectedStoreTest, SetAsideKeepsEveryUnreadableBlob) {
  ProtectedFileStore store(options());
  fs::create_directories(root_ / "state");
  write_file(options().blob_path, "first unreadable");
  write_file(root_ / "state" / "secrets.bin.bad", "older bad");

  // secrets.bin.bad is taken, so linking to it fails with EEXIST and the old bytes go to
  // secrets.bin.bad.1.
  ASSERT_HAS_VALUE(store.save_secret_bytes(utils::as_bytes(kPlain), OldBlob::SetAside));
  EXPECT_EQ(utils::as_text(read_file(root_ / "state" / "secrets.bin.bad")), "older bad");
  EXPECT_EQ(utils::as_text(read_file(root_ / "state" / "secrets.bin.bad.1")), "first unreadable");
  EXPECT_EQ(store.load_secret_bytes().value()->text(), kPlain);

  ASSERT_HAS_VALUE(store.delete_secret_bytes(OldBlob::SetAside));
  EXPECT_FALSE(fs::exists(options().blob_path));
  EXPECT_TRUE(fs::exists(root_ / "state" / "secrets.bin.bad.2"));
  // The names it keeps copies under are told from names that only begin like them.
  for (const auto& entry : fs::directory_iterator(root_ / "state")) {
    EXPECT_TRUE(is_damaged_copy_name(entry.path().filename().string(), "secrets.bin")) << entry.path();
  }
  // The number 0 is refused because the first copy carries no number, and badge begins with the
  // suffix's letters but lacks the dot that must follow them.
  for (const char* other : {"secrets.bin", "secrets.bin.bad.", "secrets.bin.bad.0", "secrets.bin.bad.01",
                            "secrets.bin.bad.1.txt", "secrets.bin.bad.txt", "secrets.bin.badge", "x.bad"}) {
    EXPECT_FALSE(is_damaged_copy_name(other, "secrets.bin")) << other;
  }
}

// Checks around every change on disk that "secrets.bin" is there, and can stop the change that
// would replace or remove it, as a kill at that instant would.
class BlobWatch final : public FileSystem {
 public:
  explicit BlobWatch(fs::path blob) : blob_(std::move(blob)) {}
  // Makes the final step return EIO without touching the disk, which leaves the files as a kill
  // just before it would.
  bool fail_final_step = false;
  int instants_without_blob = 0;

  SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    return watched(to, [&] { return FileSystem::rename_at(a, from, b, to); });
  }
  SysResult<void> unlink_at(int dir, const std::string& name, int flags) override {
    return watched(name, [&] { return FileSystem::unlink_at(dir, name, flags); });
  }
  SysResult<void> link_at(int a, const std::string& from, int b, const std::string& to) override {
    return watched(to, [&] { return FileSystem::link_at(a, from, b, to); });
  }

 private:
  // The final step is the call aimed at the blob's own name: the rename onto it or its unlink.
  // Other calls must find the blob present both before and after. The final step is checked
  // beforehand alone, since a successful delete rightly leaves no blob.
  template <class Call>
  SysResult<void> watched(const std::string& target, Call call) {
    bool final_step = target == blob_.string();
    check();
    if (final_step && fail_final_step) return std::unexpected(SysError{EIO});
    auto result = call();
    if (!final_step) check();
    return result;
  }
  void check() {
    if (!fs::exists(blob_)) ++instants_without_blob;
  }
  fs::path blob_;
};

TEST_F(ProtectedStoreTest, SettingAsideNeverLeavesAnInstantWithoutTheBlob) {
  fs::path bad = root_ / "state" / "secrets.bin.bad";
  for (bool is_save : {true, false}) {
    for (bool killed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "save " << is_save << " killed " << killed);
      // The config folder is left alone, so the key made in the first round serves the later ones.
      fs::remove_all(root_ / "state");
      fs::create_directories(root_ / "state");
      write_file(options().blob_path, "unreadable");
      BlobWatch watch(options().blob_path);
      watch.fail_final_step = killed;
      ProtectedFileOptions o = options();
      o.files = &watch;
      ProtectedFileStore store(o);
      auto done = is_save ? store.save_secret_bytes(utils::as_bytes(kPlain), OldBlob::SetAside)
                          : store.delete_secret_bytes(OldBlob::SetAside);
      EXPECT_EQ(done.has_value(), !killed);
      EXPECT_EQ(watch.instants_without_blob, 0);
      // Holds in all four rounds, because the copy is linked before the final step.
      EXPECT_EQ(utils::as_text(read_file(bad)), "unreadable");
      if (killed) {
        EXPECT_EQ(utils::as_text(read_file(options().blob_path)), "unreadable");
      } else if (is_save) {
        EXPECT_EQ(ProtectedFileStore(options()).load_secret_bytes().value()->text(), kPlain);
      } else {
        EXPECT_FALSE(fs::exists(options().blob_path));
      }
    }
  }
}

TEST_F(ProtectedStoreTest, DeleteRemovesAndToleratesAbsence) {
  ProtectedFileStore store(options());
  // Even the state folder is missing here; the unlink gives ENOENT, which counts as deleted.
  EXPECT_HAS_VALUE(store.delete_secret_bytes());
  store.save_secret_bytes(utils::as_bytes(kPlain)).value();
  EXPECT_HAS_VALUE(store.delete_secret_bytes());
  EXPECT_FALSE(fs::exists(options().blob_path));
  EXPECT_FALSE(store.load_secret_bytes().value().has_value());
}

// Fails every rename, as a full or read-only disk would.
class FailingRenames final : public FileSystem {
 public:
  SysResult<void> rename_at(int, const std::string&, int, const std::string&) override {
    return std::unexpected(SysError{EIO});
  }
};

TEST_F(ProtectedStoreTest, FailedSaveKeepsThePreviousBlob) {
  ProtectedFileStore(options()).save_secret_bytes(utils::as_bytes(kPlain)).value();
  FailingRenames failing;
  ProtectedFileOptions o = options();
  o.files = &failing;
  // The temporary is written in full before the rename fails, so the save has to remove it; the
  // single entry counted below is the old blob.
  auto failed = ProtectedFileStore(o).save_secret_bytes(utils::as_bytes("other"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Input/output error");
  ProtectedFileStore store(options());
  EXPECT_EQ(store.load_secret_bytes().value()->text(), kPlain);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "state"), {}), 1);
}

TEST_F(ProtectedStoreTest, FailedRenameLeavesNoTemporary) {
  ProtectedFileStore store(options());
  // A file cannot be renamed over a directory, so the real rename fails with EISDIR after the
  // temporary is written. The one entry counted below is that directory.
  fs::create_directories(options().blob_path / "occupied");
  auto failed = store.save_secret_bytes(utils::as_bytes(kPlain));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "state"), {}), 1);
}

// Goes down the order of precedence: the explicit path wins, then an absolute XDG_CONFIG_HOME. An
// empty one is treated as unset, and .config under HOME is used.
TEST(DefaultSecretKeyPath, FollowsTheEnvironment) {
  ::setenv("DREL_SECRET_KEY_FILE", "/tmp/explicit.key", 1);
  EXPECT_EQ(default_secret_key_path(), "/tmp/explicit.key");
  ::unsetenv("DREL_SECRET_KEY_FILE");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(default_secret_key_path(), "/xdg/drelinput/secret-store.key");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_secret_key_path(), "/home/someone/.config/drelinput/secret-store.key");
}

}  // namespace
}  // namespace drel::platform
