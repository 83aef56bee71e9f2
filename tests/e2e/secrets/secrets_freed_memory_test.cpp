// Saving and loading the secrets, reading a configuration link, a pasted key or a login
// redirect must not hand memory back to the allocator while it still holds a secret. This
// program replaces operator new and delete for itself: while such a step runs, every block
// released is searched for any piece of the secrets before it is freed. The blocks still held
// can be searched too: each one is kept in a list with the number of its allocation, so a test
// can look at what a step allocated and kept.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drel-platform/protected_store.h"
#include "drel-platform/secret_buffer.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_codec.h"
#include "drel-sync/net/login/app_callback.h"
#include "drel-sync/net/login/device_poll.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-sync/net/login/testing/scripted_transport.h"
#include "sync/commands/config_commands.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/login_commands.h"
#include "sync/commands/storage_key_commands.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/core/core_frames.h"
#include "sync/core/stdio_core_link.h"
#include "sync/identity/library_identity.h"
#include "sync/local/secrets.h"
#include "sync/main_loop/dispatch.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/testing/test_runner.h"
#include "vendor/vendor_control.h"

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

// Under the sanitizers every block the C allocator releases is searched too (the network
// client's buffers among them), through the allocator's hook, which runs while the block still
// holds what its owner left in it. Blocks of operator new are released through it as well.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

void search_released(const volatile void* block) {
  if (watching.load() && holds_a_piece(const_cast<const void*>(block), __sanitizer_get_allocated_size(block))) {
    ++blocks_with_secrets;
  }
}
// C blocks start zeroed too, for the reason operator new's do (below).
void take_allocation(const volatile void* block, std::size_t size) { std::memset(const_cast<void*>(block), 0, size); }

const bool c_blocks_searched = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                               __sanitizer_install_malloc_and_free_hooks(take_allocation, search_released) != 0;

// In front of every block: its place in the list of live blocks, the number of its allocation
// and the size its owner may use. 32 bytes keep the block aligned as malloc aligns it.
struct alignas(16) BlockHeader {
  BlockHeader* previous;
  BlockHeader* next;
  std::uint64_t serial;
  std::size_t size;
};

std::mutex blocks_mutex;
BlockHeader live_blocks{&live_blocks, &live_blocks, 0, 0};
std::uint64_t next_serial = 1;

void release(void* block) noexcept {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (!c_blocks_searched && watching.load() && holds_a_piece(block, header->size)) ++blocks_with_secrets;
  {
    std::lock_guard lock(blocks_mutex);
    header->previous->next = header->next;
    header->next->previous = header->previous;
  }
  std::free(header);
}

// Blocks start zeroed, so a freed block holds only what its last owner wrote: a secret that a
// test itself left in a block it freed earlier is not blamed on the block's next owner.
void* acquire(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) throw std::bad_alloc();
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) throw std::bad_alloc();
  std::memset(raw, 0, ::malloc_usable_size(raw));
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = ::malloc_usable_size(raw) - sizeof(BlockHeader);
  {
    std::lock_guard lock(blocks_mutex);
    header->serial = next_serial++;
    header->previous = &live_blocks;
    header->next = live_blocks.next;
    live_blocks.next->previous = header;
    live_blocks.next = header;
  }
  return header + 1;
}

// The number the next block allocated will have.
std::uint64_t allocation_mark() {
  std::lock_guard lock(blocks_mutex);
  return next_serial;
}

// Live blocks allocated from mark `first` up to mark `end` that hold a piece of a secret.
int live_blocks_with_secrets(std::uint64_t first, std::uint64_t end = std::numeric_limits<std::uint64_t>::max()) {
  std::lock_guard lock(blocks_mutex);
  int found = 0;
  for (const BlockHeader* header = live_blocks.next; header != &live_blocks; header = header->next) {
    if (header->serial >= first && header->serial < end && holds_a_piece(header + 1, header->size)) ++found;
  }
  return found;
}

}  // namespace

void* operator new(std::size_t size) { return acquire(size); }
void* operator new[](std::size_t size) { return acquire(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
// The forms that give null in place of throwing: every block must carry the header.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return acquire(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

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
      // The second passphrase is refused for its type, after the link was read.
      for (const utils::json::Value& passphrase :
           {utils::json::Value("a passphrase long enough"), utils::json::Value(5)}) {
        testing::TestRunner test;
        utils::json::Value args = {{"link", *link}, {"passphrase", passphrase}};
        blocks_with_secrets = 0;
        watching = true;
        { CommandResult result = handler(test.runner(), args); }
        watching = false;
        EXPECT_EQ(blocks_with_secrets.load(), 0) << *link << " " << passphrase;
      }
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

TEST_F(FreedLinkMemory, EncodingALinkLeavesNothingBehind) {
  // Long enough that the text written grows into a new block after it was written.
  std::string password;
  for (int i = 0; i < 7; ++i) password += std::string(kPassword) + std::to_string(i);
  payload_.secret = password;
  for (std::optional<std::string_view> passphrase :
       {std::optional<std::string_view>(), std::optional<std::string_view>("a passphrase long enough")}) {
    secrets_sought = {password, payload_.key};
    blocks_with_secrets = 0;
    watching = true;
    {
      std::string link = sync::encode_link(payload_, passphrase);
      platform::wipe(link);  // a plain link is the secrets themselves
    }
    watching = false;
    EXPECT_EQ(blocks_with_secrets.load(), 0) << passphrase.has_value();
  }
}

// A command as the core sends it: the frame is read from the link, decoded and run, and every
// copy of its arguments released.
class FreedFrameMemory : public FreedLinkMemory {
 protected:
  void run_frame(Runner& runner, const std::string& body) {
    auto framed = frame_bytes(body);
    ASSERT_TRUE(framed);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], framed->data(), framed->size()), static_cast<ssize_t>(framed->size()));
    ::close(fds[1]);
    blocks_with_secrets = 0;
    const std::uint64_t step = allocation_mark();
    watching = true;
    {
      // Reads ahead into a buffer of its own, which it keeps as long as the link is read.
      const std::uint64_t reader_start = allocation_mark();
      FdReader reader(fds[0]);
      const std::uint64_t reader_end = allocation_mark();
      {
        DecodedFrame frame = read_frame(reader);
        const ipc::CommandMsg* command = nullptr;
        if (auto* message = std::get_if<ipc::ToSync>(&frame)) command = message->get<ipc::CommandMsg>();
        if (command != nullptr) run_command(runner, *command);
        ran_ = command != nullptr;
      }
      reader_kept_ = live_blocks_with_secrets(reader_start, reader_end);
    }
    watching = false;
    step_kept_ = live_blocks_with_secrets(step);
    ::close(fds[0]);
  }
  static std::string command(std::string_view op, const utils::json::Value& args) {
    return R"({"type":"command","id":7,"op":")" + std::string(op) + R"(","args":)" + utils::json::dump_compact(args) +
           "}";
  }

  bool ran_ = false;
  // Blocks holding a secret that the reader still held once the command had run.
  int reader_kept_ = 0;
  // Blocks holding a secret that the step allocated and had not released at its end.
  int step_kept_ = 0;
};

TEST_F(FreedFrameMemory, CommandsWithSecretsLeaveNothingBehind) {
  const std::string key_text = sync::sync_key_to_text(sync::SecretKey::from(utils::Bytes(32, 9)).value());
  const std::string code = "an-authorization-code-from-the-service";
  const std::string password = "a new storage password, typed";
  struct Case {
    std::string body;
    std::vector<std::string_view> sought;
    bool runs = true;
  };
  const std::vector<Case> cases = {
      {command("set_secret", {{"password", password}}), {password, kPassword}},
      {command("import_key", {{"key", key_text}}), {key_text}},
      {command("inspect_link", {{"link", plain_}}), {kPassword, payload_.key, plain_}},
      {command("inspect_link", {{"link", "pasted: " + sealed_}, {"passphrase", "a passphrase long enough"}}),
       {kPassword, payload_.key, sealed_}},
      {command("import_link", {{"link", plain_}, {"passphrase", nullptr}}), {kPassword, payload_.key, plain_}},
      {command("login_callback", {{"url", "drelinput://login?code=" + code + "&state=s"}}), {code}},
      // Escapes in the value, and a member given twice (the last one counts).
      {command("import_key", {{"key", "\"\\" + key_text + "\n\u00e9"}}), {key_text}},
      {R"({"type":"command","id":7,"op":"set_secret","args":{"password":")" + password + R"(","password":")" +
           password + "2\"}}",
       {password}},
      // A frame refused for a repeated "args".
      {R"({"type":"command","id":7,"op":"import_key","args":{"key":")" + key_text + R"("},"args":{"key":")" + key_text +
           "\"}}",
       {key_text},
       false},
      // Frames refused for a NUL byte and what follows their value.
      {command("set_secret", {{"password", password}}) + std::string("\0junk", 5), {password}, false},
      {command("import_key", {{"key", key_text}}) + std::string(1, '\0'), {key_text}, false},
  };
  for (const Case& c : cases) {
    testing::TestRunner test;
    Runner& runner = test.runner();
    runner.config.secret_store = std::make_unique<platform::ProtectedFileStore>(store());
    runner.secrets.password = std::string(kPassword);  // replaced by set_secret
    secrets_sought = c.sought;
    run_frame(runner, c.body);
    EXPECT_EQ(ran_, c.runs) << c.body;
    EXPECT_EQ(blocks_with_secrets.load(), 0) << c.body;
    EXPECT_EQ(reader_kept_, 0) << c.body;
  }
}

// The storage test's password and the export's passphrase, on a device that can run both: a
// store to test, a key confirmed on it to export. The refused passphrase is held too.
TEST_F(FreedFrameMemory, TestingTheStoreAndExportingALinkLeaveNothingBehind) {
  const std::string password = "a storage password typed for the test";
  const std::string passphrase = "sealed with words long enough";
  const std::string too_short = "七个字的口令呀";
  struct Case {
    std::string body;
    std::string_view sought;
    bool answered;
  };
  const std::vector<Case> cases = {
      {command("test_connection", {{"password", password}, {"create_base", true}}), password, true},
      {command("export_link", {{"passphrase", passphrase}}), passphrase, true},
      {command("export_link", {{"passphrase", " " + passphrase + "\n"}}), passphrase, true},
      {command("export_link", {{"passphrase", too_short}}), too_short, false},
  };
  for (const Case& c : cases) {
    testing::CommandFixture f;
    f.with_password("the stored storage password");
    f.with_key();
    f.runner().secrets.dek_backend_id = library_id(f.runner().settings.backend);
    secrets_sought = {c.sought};
    run_frame(f.runner(), c.body);
    ASSERT_TRUE(ran_) << c.body;
    const auto replies = f.link().replies();
    ASSERT_EQ(replies.size(), 1u) << c.body;
    EXPECT_EQ(replies[0].result.has_value(), c.answered) << replies[0].error.value_or("");
    EXPECT_EQ(blocks_with_secrets.load(), 0) << c.body;
    EXPECT_EQ(reader_kept_, 0) << c.body;
  }
}

// The key text and a configuration link go back to the core in their replies, written as frames
// through the core link: nothing but the frame written keeps them.
TEST_F(FreedFrameMemory, RepliesWithSecretsLeaveNothingBehind) {
  constexpr std::string_view kStoredPassword = "the stored storage password";
  const std::string key_text = sync::sync_key_to_text(testing::test_key());
  struct Case {
    std::string op;
    std::string member;
  };
  const std::vector<Case> cases = {{"export_key", "key"}, {"export_link", "link"}};
  for (const Case& c : cases) {
    testing::CommandFixture f;
    f.with_password(std::string(kStoredPassword));
    f.with_key();
    Runner& runner = f.runner();
    runner.secrets.dek_backend_id = library_id(runner.settings.backend);
    sync::LinkPayload payload;
    payload.backend = *runner.settings.backend;
    payload.secret = std::string(kStoredPassword);
    payload.key = key_text;
    const std::string link = sync::encode_link(payload, std::nullopt);
    const std::string& expected = c.op == "export_key" ? key_text : link;
    int to_core[2];
    ASSERT_EQ(::pipe(to_core), 0);
    runner.config.core = std::make_shared<StdioCoreLink>(to_core[1]);
    secrets_sought = {expected};
    run_frame(runner, command(c.op, utils::json::Value::object()));
    ::close(to_core[1]);
    ASSERT_TRUE(ran_) << c.op;
    EXPECT_EQ(blocks_with_secrets.load(), 0) << c.op;
    EXPECT_EQ(step_kept_, 0) << c.op;

    // What the core read: the status, then the reply with the secret.
    std::vector<utils::json::Value> replies;
    FdReader core_side(to_core[0]);
    for (RawFrame raw = read_frame_body(core_side); auto* body = std::get_if<std::string>(&raw);
         raw = read_frame_body(core_side)) {
      auto frame = utils::json::parse_strict(*body);
      ASSERT_TRUE(frame) << *body;
      if ((*frame)["type"] == "command_reply") replies.push_back(std::move(*frame));
    }
    ::close(to_core[0]);
    ASSERT_EQ(replies.size(), 1u) << c.op;
    EXPECT_EQ(replies[0]["result"][c.member], expected) << replies[0];
  }
}

// The arguments reach the command as sent, escapes decoded and the last repeated member winning.
TEST_F(FreedFrameMemory, SecretArgumentsReachTheCommandAsSent) {
  testing::TestRunner test;
  Runner& runner = test.runner();
  runner.config.secret_store = std::make_unique<platform::ProtectedFileStore>(store());
  secrets_sought = {};
  run_frame(
      runner,
      R"({"type":"command","id":7,"op":"set_secret","args":{"password":"first","password":"p\u00e9\"\\\/\n\ud83d\ude00x"}})");
  ASSERT_TRUE(ran_);
  EXPECT_EQ(runner.secrets.password, "p\u00e9\"\\/\n\U0001F600x");
}

// Login replies hold device codes and tokens; every way through their reading, refusals included.
class FreedLoginMemory : public FreedMemory {
 protected:
  static constexpr std::string_view kDeviceCode = "dev1ce-Hq7Ww2Lp9Xk4Rt8Zm3Vb6Nc";
  static constexpr std::string_view kToken = "access-token-of-the-new-login-0123456789";
  static constexpr std::string_view kRefresh = "refresh-token-of-the-new-login-0123456789";
  static constexpr std::string_view kCode = "c0de-Zq81xLmPw7Tt3vKd9sR2yHn4";

  static std::string token_reply(bool with_account) {
    return R"({"access_token":")" + std::string(kToken) + R"(","refresh_token":")" + std::string(kRefresh) +
           R"(","token_type":"Bearer","expires_in":3600)" + (with_account ? R"(,"account_id":"acct-1"})" : "}");
  }
};

TEST_F(FreedLoginMemory, ADeviceCodeReplyLeavesNothingBehind) {
  const std::string reply = R"({"device_code":")" + std::string(kDeviceCode) +
                            R"(","user_code":"ABCD-EFGH","verification_uri":"https://auth.example/device",)"
                            R"("interval":5,"expires_in":600})";
  for (bool usable : {true, false}) {
    sync::testing::ScriptedTransport transport;
    transport.then(sync::testing::http_reply(200, usable ? reply : reply.substr(0, reply.find(",\"user_code")) + "}"));
    secrets_sought = {kDeviceCode};
    blocks_with_secrets = 0;
    watching = true;
    { auto grant = sync::request_device_code("https://auth.example/device", {}, transport); }
    watching = false;
    EXPECT_EQ(blocks_with_secrets.load(), 0) << usable;
  }
}

TEST_F(FreedLoginMemory, ATokenReplyLeavesNothingBehind) {
  struct Case {
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, token_reply(true)},
      {200, token_reply(false)},
      {200, token_reply(true).substr(5)},
      {400, R"({"error":"invalid_grant","error_description":"the code was used"})"},
  };
  for (const Case& c : cases) {
    sync::testing::ScriptedTransport transport;
    transport.then(sync::testing::http_reply(c.status, c.body));
    secrets_sought = {kToken, kRefresh, kCode};
    blocks_with_secrets = 0;
    watching = true;
    {
      auto grant =
          sync::exchange_code("https://auth.example/token", kCode, "drelinput://login", "a-verifier-text", transport);
    }
    watching = false;
    EXPECT_EQ(blocks_with_secrets.load(), 0) << c.body;
  }
}

TEST_F(FreedLoginMemory, ADeviceLoginLeavesNothingBehind) {
  sync::testing::ScriptedTransport transport;
  transport.then(sync::testing::http_reply(400, R"({"error":"authorization_pending"})"))
      .then(sync::testing::http_reply(200, token_reply(true)))
      .then(sync::testing::http_reply(200, R"({"user":{"id":"acct-1","email":"me@example.com"}})"));
  sync::DevicePollJob job;
  job.token_endpoint = "https://auth.example/token";
  job.device_code = std::string(kDeviceCode);
  job.interval = 1;
  job.expires_in = 600;
  job.service_base_url = "https://auth.example";
  job.wait = [](sync::LoginCancel&, std::chrono::seconds) { return false; };
  job.transport = &transport;
  secrets_sought = {kDeviceCode, kToken, kRefresh};
  watching = true;
  bool logged_in = false;
  {
    auto outcome = sync::poll_device_token(std::move(job));
    logged_in = outcome.has_value();
  }
  watching = false;
  EXPECT_TRUE(logged_in);
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

// A token reply over the network, sent in pieces and without a length, so the body grows.
TEST_F(FreedLoginMemory, ATokenReplyReadFromTheNetworkLeavesNothingBehind) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string body =
      token_reply(true).substr(0, token_reply(true).size() - 1) + R"(,"padding":")" + std::string(200'000, 'p') + "\"}";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
  std::thread server([&] {
    int client = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    ::recv(client, buffer, sizeof buffer, 0);
    for (std::size_t at = 0; at < reply.size(); at += 8192) {
      ::send(client, reply.data() + at, std::min<std::size_t>(8192, reply.size() - at), MSG_NOSIGNAL);
    }
    // Closing with part of the request unread would reset the connection and could drop the reply's tail
    // before the client reads it: end our side, then drain until the client closes.
    ::shutdown(client, SHUT_WR);
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
  secrets_sought = {kToken, kRefresh};
  watching = true;
  bool got_token = false;
  std::string failure;
  {
    auto grant = sync::exchange_code(endpoint, kCode, "drelinput://login", "a-verifier-text");
    got_token = grant && grant->access_token == kToken;
    if (!grant) failure = user_text(grant.error());
  }
  watching = false;
  server.join();
  ::close(listener);
  EXPECT_TRUE(got_token) << failure;
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

// A device login through the commands, against the vendor service's double scripted to hand out
// a known device code. The code is the service's own secret: no block released while the login
// runs and ends holds it (the network client's buffers included), nor a block the login kept,
// whether the user signed in or clear_config ended the login.
TEST_F(FreedLoginMemory, ADeviceLoginLeavesNoDeviceCodeBehind) {
  if (!c_blocks_searched) GTEST_SKIP() << "the C allocator's blocks are searched under the sanitizers only";
  static auto vendor = test_vendor::VendorService::start();
  ASSERT_TRUE(vendor) << vendor.error();
  const utils::json::Value device_reply = {{"device_code", kDeviceCode},
                                           {"user_code", "ABCD-EFGH"},
                                           {"verification_uri", (*vendor)->base_url() + "/device"},
                                           {"interval", 1},
                                           {"expires_in", 600}};
  const utils::json::Value token_reply = utils::json::parse_strict(FreedLoginMemory::token_reply(true)).value();
  const utils::json::Value account_reply = {{"user", {{"id", "acct-1"}, {"email", "me@example.com"}}}};
  for (std::string_view ending : {"signed in", "cleared"}) {
    (*vendor)->script({{"rules",
                        {{{"method", "POST"}, {"path", "^/oauth/device$"}, {"json", device_reply}},
                         {{"method", "POST"}, {"path", "^/oauth/token$"}, {"json", token_reply}},
                         {{"method", "GET"}, {"path", "^/v1/account/me$"}, {"json", account_reply}}}}});
    testing::TestRunner test;
    Runner& runner = test.runner();
    runner.config.service_url = (*vendor)->base_url();
    secrets_sought = {kDeviceCode};
    blocks_with_secrets = 0;
    const std::uint64_t login_start = allocation_mark();
    watching = true;
    CommandResult started = handle_login_start(runner, {{"method", "device"}});
    if (started && ending == "cleared") {
      CommandResult cleared = handle_clear_config(runner, {{"confirm", true}});
      EXPECT_TRUE(cleared) << cleared.error();
    }
    // The login thread's report: its work is over.
    auto event = test.receiver().recv_for(std::chrono::seconds(60));
    if (auto* done = std::get_if<RunnerEvent>(&event)) dispatch_event(runner, std::move(*done));
    watching = false;
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(std::holds_alternative<RunnerEvent>(event)) << ending;
    if (ending == "signed in") {
      ASSERT_TRUE(runner.login.status);
      EXPECT_EQ(runner.login.status->state, "ok") << runner.login.status->error;
    }
    EXPECT_EQ(blocks_with_secrets.load(), 0) << ending;
    EXPECT_EQ(live_blocks_with_secrets(login_start), 0) << ending;
  }
  (*vendor)->reset();
}

// Redirects handed over after the one that ended the app login still hold codes.
TEST_F(FreedLoginMemory, RedirectsLeftQueuedLeaveNothingBehind) {
  auto [sender, receiver] = utils::make_channel<std::string>();
  std::string stale = "drelinput://login?code=stale&state=not-this-login";
  std::string late = "drelinput://login?code=" + std::string(kCode) + "&state=expected-state";
  ASSERT_TRUE(sender.send_or_keep(stale));
  ASSERT_TRUE(sender.send_or_keep(late));
  sync::AppCallbackJob job(std::move(receiver));
  job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  job.state = "expected-state";
  secrets_sought = {kCode};
  watching = true;
  { auto outcome = sync::await_app_callback(std::move(job)); }
  watching = false;
  EXPECT_EQ(blocks_with_secrets.load(), 0);
}

}  // namespace
}  // namespace drel::sync_service
