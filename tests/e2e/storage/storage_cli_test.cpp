// The storage CLI against the Apache WebDAV server: failures it must not hide, and a put that
// holds the file once; against the vendor service's test double: what a server says reaches the
// terminal escaped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_backends.h"

namespace drel::storage_tests {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int exit_code = -1;
  long peak_kib = 0;  // the child's largest resident set
  std::string out;    // what it wrote to standard output
  std::string err;    // and to standard error
};

class StorageCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/storage-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    test_servers::Credentials creds;
    folder_ = unique_name("cli");
    std::ofstream(dir_ / "settings.json") << R"({"backend":{"type":"webdav","url":")" << origin_of(ServerKind::Apache)
                                          << "/dav/" << folder_ << R"(","user":")" << creds.user << R"("}})";
    ASSERT_EQ(run({"create-dir"}).exit_code, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CliRun run(std::vector<std::string> args, std::string settings = "settings.json",
             std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), {DREL_STORAGE_CLI, (dir_ / settings).string()});
    // Everything the child needs is built before the fork.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string secret = "DREL_STORAGE_SECRET=" + test_servers::Credentials{}.password;
    std::vector<char*> envp;
    // The first of two equal names is the one the child reads: `extra_env` comes first.
    for (auto& var : extra_env) envp.push_back(var.data());
    for (char** var = environ; *var != nullptr; ++var) envp.push_back(*var);
    envp.push_back(secret.data());
    envp.push_back(nullptr);
    const std::string out_path = (dir_ / "cli.out").string();
    const std::string err_path = (dir_ / "cli.err").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, test_servers::read_file(out_path),
            test_servers::read_file(err_path)};
  }

  fs::path dir_;
  std::string folder_;
};

// The vendor service is found as the sync service finds it: $DREL_SYNC_API here (the service's
// test double on loopback), with the access token as the secret.
TEST_F(StorageCli, ReachesTheVendorServiceAtItsConfiguredUrl) {
  const std::string token = shared_vendor().new_account();
  std::ofstream(dir_ / "official.json") << R"({"backend":{"type":"official","account_id":"a","account":"me"}})";
  std::ofstream(dir_ / "in.txt") << "hello";
  const std::vector<std::string> env = {"DREL_SYNC_API=" + shared_vendor().base_url() + "/",
                                        "DREL_STORAGE_SECRET=" + token};
  const std::string k = "drelinput-sync/v1/cli.txt";
  ASSERT_EQ(run({"put", k, (dir_ / "in.txt").string()}, "official.json", env).exit_code, 0);
  ASSERT_EQ(run({"get", k, (dir_ / "out.txt").string()}, "official.json", env).exit_code, 0);
  EXPECT_EQ(test_servers::read_file(dir_ / "out.txt"), "hello");
  EXPECT_EQ(run({"quota"}, "official.json", env).exit_code, 0);
}

// A hostile listing and error text: terminal commands (a window title, a cleared screen, the
// C1 CSI), and line ends that would forge a line, all shown as the log shows them.
TEST_F(StorageCli, ShowsTheServersTextsEscaped) {
  const std::string token = shared_vendor().new_account();
  std::ofstream(dir_ / "official.json") << R"({"backend":{"type":"official","account_id":"a","account":"me"}})";
  const std::vector<std::string> env = {"DREL_SYNC_API=" + shared_vendor().base_url() + "/",
                                        "DREL_STORAGE_SECRET=" + token};
  const std::string root = "drelinput-sync/v1/";
  nlohmann::json objects = nlohmann::json::array();
  for (const std::string key : {"\x1b]0;owned\x07title", "a\x1b[2J\x1b[H", "b\n1 - drelinput-sync/v1/forged",
                                "c\xC2\x9B"
                                "31m\xE2\x80\xA8"
                                "d\r"})
    objects.push_back({{"key", root + key}, {"size", 1}});
  const nlohmann::json error = {{"code", "bad_request"}, {"message", "\x1b]0;owned\x07\nforged"}};
  shared_vendor().script({{"rules",
                           {{{"path", "/v1/sync/list"}, {"status", 200}, {"json", {{"objects", objects}}}},
                            {{"path", "/v1/sync/stat"}, {"status", 400}, {"error", error}}}},
                          {"knobs", nlohmann::json::object()}});
  const CliRun list = run({"list", root}, "official.json", env);
  const CliRun stat = run({"stat", root + "k"}, "official.json", env);
  shared_vendor().reset();

  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "1\t-\t" + root + "\\x1b]0;owned\\x07title\n" +               //
                          "1\t-\t" + root + "a\\x1b[2J\\x1b[H\n" +                  //
                          "1\t-\t" + root + "b\\n1 - drelinput-sync/v1/forged\n" +  //
                          "1\t-\t" + root + "c\\u009b31m\\u2028d\\r\n");
  EXPECT_EQ(stat.exit_code, 1);
  EXPECT_NE(stat.err.find("\\x1b]0;owned\\x07\\nforged"), std::string::npos) << stat.err;
  // Two lines, the kind of error with its text and the user's text, and no control but their ends.
  EXPECT_EQ(std::count(stat.err.begin(), stat.err.end(), '\n'), 2) << stat.err;
  EXPECT_TRUE(std::ranges::none_of(stat.err, [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }))
      << stat.err;
}

TEST_F(StorageCli, FailuresAreNotReportedAsSuccess) {
  std::ofstream(dir_ / "in.txt") << "hello";
  ASSERT_EQ(run({"put", "k", (dir_ / "in.txt").string()}).exit_code, 0);
  ASSERT_EQ(run({"get", "k", (dir_ / "out.txt").string()}).exit_code, 0);
  EXPECT_EQ(test_servers::read_file(dir_ / "out.txt"), "hello");

  // A folder is no file to upload, and the object keeps its bytes.
  EXPECT_NE(run({"put", "k", dir_.string()}).exit_code, 0);
  ASSERT_EQ(run({"get", "k", (dir_ / "again.txt").string()}).exit_code, 0);
  EXPECT_EQ(test_servers::read_file(dir_ / "again.txt"), "hello");

  // Nowhere to write what was fetched.
  for (fs::path out : {dir_ / "missing" / "out.txt", dir_}) {
    EXPECT_NE(run({"get", "k", out.string()}).exit_code, 0) << out;
  }
}

TEST_F(StorageCli, PutHoldsTheFileOnce) {
  constexpr std::size_t kSize = 96u << 20;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer adds a shadow of an eighth of what is held and keeps freed blocks a while
  // (about 160-170 MiB in all here); a second copy of the file would add 108 MiB more.
  constexpr std::size_t kAllowance = kSize / 8 + (96u << 20);
#else
  constexpr std::size_t kAllowance = 40u << 20;
#endif
  {
    std::ofstream big(dir_ / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kSize / chunk.size(); ++i) big << chunk;
  }
  CliRun put = run({"put", "big", (dir_ / "big.bin").string()});
  ASSERT_EQ(put.exit_code, 0);
  RecordProperty("peak_kib", static_cast<int>(put.peak_kib));
  // The file once, plus the program itself; never a second copy.
  EXPECT_LT(static_cast<std::size_t>(put.peak_kib) * 1024, kSize + kAllowance) << put.peak_kib << " KiB";
  EXPECT_EQ(run({"delete", "big"}).exit_code, 0);
}

}  // namespace
}  // namespace drel::storage_tests
