// Saving and loading the secrets, reading a configuration link, a pasted key or a login
// redirect must not hand memory back to the allocator while it still holds a secret. This
// program replaces operator new and delete for itself: while such a step runs, every block
// released is searched for any piece of the secrets before it is freed.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "drel-platform/protected_store.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_codec.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/login_commands.h"
#include "sync/commands/storage_key_commands.h"
#include "sync/local/secrets.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/testing/test_runner.h"

namespace {

// Pieces this long of a secret are what a freed block must not hold.
constexpr std::size_t kPiece = 10;

std::atomic<bool> watching{false};
std::atomic<int> blocks_with_secrets{0};
std::vector<std::string_view> secrets_sought;

bool holds_a_piece(const void* block, std::size_t size) {
  for (std::string_view secret : secrets_sought) {
    for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
      if (::memmem(block, size, secret.data() + at, kPiece) != nullptr) return true;
    }
  }
  return false;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (watching.load() && holds_a_piece(block, ::malloc_usable_size(block))) ++blocks_with_secrets;
  std::free(block);
}

void* acquire(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return acquire(size); }
void* operator new[](std::size_t size) { return acquire(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

class FreedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/secrets-freed-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "machine-id") << "0123456789abcdef\n";
    secrets_sought = {kKey, kPassword};
    blocks_with_secrets = 0;
  }
  void TearDown() override { fs::remove_all(dir_); }

  platform::ProtectedFileStore store() const {
    platform::ProtectedFileOptions options;
    options.blob_path = dir_ / "state" / "secrets.bin";
    options.key_path = dir_ / "config" / "secret-store.key";
    options.machine_id_path = dir_ / "machine-id";
    return platform::ProtectedFileStore(options);
  }

  static constexpr std::string_view kKey = "Zm9yIHRoZSBzeW5jIGtleSBvbmx5LCBub3QgYSByZWFs";
  static constexpr std::string_view kPassword = "correct horse battery staple 42";
  fs::path dir_;
};

TEST_F(FreedMemory, TheSearchFindsASecretInAFreedBlock) {
  auto* copy = new std::string(std::string(kPassword) + " and more, so it lives on the heap");
  watching = true;
  delete copy;
  watching = false;
  EXPECT_EQ(blocks_with_secrets.load(), 1);
}

TEST_F(FreedMemory, SavingAndLoadingLeaveNoSecretBehind) {
  Secrets secrets{std::string(kKey), std::string(kPassword), "webdav\nhttps://dav.example\nme", "library-1"};
  auto store_on_disk = store();
  watching = true;
  auto first = save_secrets(secrets, store_on_disk);  // also creates the key file
  LoadedSecrets loaded = load_secrets(store_on_disk);
  auto second = save_secrets(loaded.secrets, store_on_disk);
  watching = false;
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.secrets, secrets);
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

// A login that replaces the stored token must not leave the old one in freed memory.
TEST_F(FreedMemory, AReplacedLoginTokenLeavesNothingBehind) {
  testing::TestRunner test;
  Runner& runner = test.runner();
  runner.secrets.password = std::string(kPassword);
  runner.secrets.backend_id = "another account";  // no revocation thread: it would copy the token
  secrets_sought = {kPassword};
  watching = true;
  store_login_token(runner, "a new token, long enough to live on the heap");
  watching = false;
  EXPECT_EQ(runner.secrets.password, "a new token, long enough to live on the heap");
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

// A link made from a known key and credential, with the texts a freed block must not hold.
class FreedLinkMemory : public FreedMemory {
 protected:
  void SetUp() override {
    FreedMemory::SetUp();
    payload_.backend = ipc::Backend{ipc::WebdavBackend{"https://dav.example/sync", "bob"}};
    payload_.secret = std::string(kPassword);
    payload_.key = sync::sync_key_to_text(sync::SecretKey::from(utils::Bytes(32, 7)).value());
    plain_ = sync::encode_link(payload_, std::nullopt);
    sealed_ = sync::encode_link(payload_, "a passphrase long enough");
    secrets_sought = {kPassword, payload_.key, plain_, sealed_};
  }

  sync::LinkPayload payload_;
  std::string plain_;
  std::string sealed_;
};

TEST_F(FreedLinkMemory, DecodingALinkLeavesNothingBehind) {
  for (const std::string* link : {&plain_, &sealed_}) {
    const std::string pasted = "pasted: " + *link + " ,";
    blocks_with_secrets = 0;
    watching = true;
    bool read = false;
    {
      auto decoded = sync::decode_link(pasted, "a passphrase long enough");
      read = decoded && decoded->payload == payload_;
    }
    watching = false;
    EXPECT_TRUE(read);
    EXPECT_EQ(blocks_with_secrets.load(), 0) << *link;
  }
}

// Every way through the link commands, the refusals included.
TEST_F(FreedLinkMemory, TheLinkCommandsLeaveNothingBehind) {
  using Handler = CommandResult (*)(Runner&, const utils::json::Value&);
  for (Handler handler : {&handle_inspect_link, &handle_import_link}) {
    for (const std::string* link : {&plain_, &sealed_}) {
      testing::TestRunner test;
      utils::json::Value args = {{"link", *link}, {"passphrase", "a passphrase long enough"}};
      blocks_with_secrets = 0;
      watching = true;
      { CommandResult result = handler(test.runner(), args); }
      watching = false;
      EXPECT_EQ(blocks_with_secrets.load(), 0) << *link;
    }
  }
}

TEST_F(FreedMemory, ARefusedPastedKeyLeavesNothingBehind) {
  const std::string key_text = sync::sync_key_to_text(sync::SecretKey::from(utils::Bytes(32, 9)).value());
  secrets_sought = {key_text};
  testing::TestRunner test;  // no storage: the key is refused before it is checked
  utils::json::Value args = {{"key", key_text}};
  watching = true;
  { CommandResult result = handle_import_key(test.runner(), args); }
  watching = false;
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

TEST_F(FreedMemory, ARedirectNoLoginTakesLeavesNothingBehind) {
  constexpr std::string_view kCode = "an-authorization-code-from-the-service";
  secrets_sought = {kCode};
  testing::TestRunner test;  // no login running
  utils::json::Value args = {{"url", "drelinput://login?code=" + std::string(kCode) + "&state=s"}};
  watching = true;
  { CommandResult result = handle_login_callback(test.runner(), args); }
  watching = false;
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

}  // namespace
}  // namespace drel::sync_service
