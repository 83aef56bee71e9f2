#include "fake_core.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host::e2e {
namespace {

// A TOML basic string holding `text` (JSON's escapes are TOML's too).
std::string dump_compact_string(const std::string& text) { return utils::json::dump_compact(JsonValue(text)); }

// The host's status in a frame the link took in, if it holds one.
std::optional<Status> status_in(const JsonValue& frame) {
  auto decoded = decode_msg_frame(utils::json::dump_compact(frame));
  if (!decoded) return std::nullopt;
  if (auto* status = std::get_if<Status>(&decoded->msg)) return *status;
  return std::nullopt;
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

FakeCore::FakeCore() : FakeCoreBase(kMaxFrameBody) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  static int instances = 0;
  // One folder, not a tree: a parameterized suite's name holds a '/', and only the folder
  // itself is removed after the test.
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::ranges::replace(name, '/', '-');
  root_ = fs::temp_directory_path() /
          ("drel-ext-e2e-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++instances));
  fs::remove_all(root_);
  fs::create_directories(extensions_dir());
}

FakeCore::~FakeCore() {
  if (host_) {
    if (host_->process.running()) {
      host_->process.terminate();
      host_->process.wait();
    }
  }
  close_input();
  join_reader();
  if (!::testing::Test::HasFailure()) fs::remove_all(root_);
}

void FakeCore::write_manifest(const std::string& id, const std::string& text) {
  fs::create_directories(extensions_dir() / id);
  std::ofstream(extensions_dir() / id / "extension.toml", std::ios::binary) << text;
}

void FakeCore::add_extension(const std::string& id, const std::vector<std::string>& args, const std::string& extra) {
  fs::path dir = extensions_dir() / id;
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(DREL_TEST_EXTENSION, dir / "ext", ec);
  if (ec) fs::copy_file(DREL_TEST_EXTENSION, dir / "ext", fs::copy_options::overwrite_existing);
  std::string manifest = "exe = \"ext\"\nargs = [\"--record\", " + dump_compact_string(record_path(id).string());
  for (const auto& a : args) manifest += ", " + dump_compact_string(a);
  manifest += "]\n" + extra;
  write_manifest(id, manifest);
}

void FakeCore::start(std::optional<std::vector<std::string>> args) {
  std::vector<std::string> argv =
      args ? *args
           : std::vector<std::string>{"--extensions-dir", extensions_dir().string(), "--log-dir", log_dir().string()};
  int log_fd = ::open((root_ / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto launched = platform::launch_child(platform::LaunchSpec{DREL_HOST_PROGRAM, argv, root_.string(), {}, log_fd});
  ::close(log_fd);
  ASSERT_TRUE(launched) << launched.error();
  host_.emplace(std::move(*launched));
  open_link(host_->stdin_write.release(), host_->stdout_read.release());
}

void FakeCore::send(const Msg& msg) { send_raw(encode_msg_frame(FrameEnvelope{msg})); }

void FakeCore::send_raw(const std::string& bytes) {
  ASSERT_TRUE(host_);
  ASSERT_TRUE(FakeCoreBase::send_raw(bytes)) << "the host's input is closed";
}

void FakeCore::close_input() { FakeCoreBase::close_input(); }

std::optional<Status> FakeCore::wait_status(const std::function<bool(const Status&)>& pred,
                                            std::chrono::milliseconds timeout) {
  auto frame = wait_frame(
      [&](const JsonValue& f) {
        auto status = status_in(f);
        return status && pred(*status);
      },
      timeout);
  if (!frame) return std::nullopt;
  return status_in(*frame);
}

std::vector<Status> FakeCore::statuses() {
  std::vector<Status> out;
  for (const JsonValue& frame : FakeCoreBase::frames())
    if (auto status = status_in(frame)) out.push_back(std::move(*status));
  return out;
}

std::string FakeCore::last_state(const std::string& id) {
  const std::vector<Status> all = statuses();
  if (all.empty()) return "";
  for (const auto& e : all.back().extensions)
    if (e.id == id) return e.state;
  return "";
}

std::string FakeCore::log() {
  std::ifstream in(root_ / "host.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FakeCore::wait_log(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
}

std::size_t FakeCore::log_count(const std::string& needle) {
  std::string text = log();
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::optional<int> FakeCore::wait_exit(std::chrono::milliseconds timeout) {
  std::optional<int> code;
  eventually(
      [&] {
        auto status = host_->process.try_wait();
        if (status && status->has_value()) {
          code = (*status)->kind == platform::ExitStatus::Kind::Code ? static_cast<int>((*status)->value)
                                                                     : -static_cast<int>((*status)->value);
          return true;
        }
        return false;
      },
      timeout);
  return code;
}

std::vector<std::string> FakeCore::record(const std::string& id) {
  std::ifstream in(record_path(id), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool FakeCore::wait_record(const std::string& id, const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds timeout) {
  return eventually([&] { return pred(record(id)); }, timeout);
}

std::vector<JsonValue> FakeCore::frames(const std::string& id) {
  std::vector<JsonValue> out;
  for (const auto& line : record(id))
    if (line.starts_with("{")) out.push_back(JsonValue::parse(line));
  return out;
}

ExtensionGrant grant(const std::string& id, std::vector<std::string> caps, JsonMap options) {
  return ExtensionGrant{id, std::move(caps), std::move(options)};
}

Config config(std::vector<ExtensionGrant> grants) { return Config{std::move(grants)}; }

KeyEvent key_event(std::uint64_t ts, std::string app) {
  return KeyEvent{ts, 1, std::move(app), "a", {"shift"}, "letter", false, false};
}

}  // namespace drel::ext_host::e2e
