// Saving and loading the secrets must not hand memory back to the allocator while it still
// holds the sync key or the storage password. This program replaces operator new and delete
// for itself: while a save or load runs, every block released is searched for any piece of
// the secrets before it is freed.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>

#include <gtest/gtest.h>

#include "drel-platform/protected_store.h"
#include "sync/local/secrets.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/testing/test_runner.h"

namespace {

// Pieces this long of a secret are what a freed block must not hold.
constexpr std::size_t kPiece = 10;

std::atomic<bool> watching{false};
std::atomic<int> blocks_with_secrets{0};
std::string_view secrets_sought[2];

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
    secrets_sought[0] = kKey;
    secrets_sought[1] = kPassword;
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
  secrets_sought[0] = kPassword;
  watching = true;
  store_login_token(runner, "a new token, long enough to live on the heap");
  watching = false;
  EXPECT_EQ(runner.secrets.password, "a new token, long enough to live on the heap");
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

}  // namespace
}  // namespace drel::sync_service
