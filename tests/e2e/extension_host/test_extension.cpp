// A small extension program for the host's black-box tests. Its behaviour is chosen by
// arguments:
//   --record FILE          append "start id=.. cwd=.. pid=.." and then every received frame body, one a line
//   --want a,b             the "want" of its hello (default: none); --protocol 1,2 its "protocol"
//   --no-hello             never say hello
//   --subscribe a,b        send "subscribe" after hello ("-" for an empty list)
//   --ping                 send "ping" after hello
//   --exit-at-start CODE   exit at once with CODE
//   --exit-after N         exit with code 7 after receiving N frames
//   --stop-reading-after N stop reading after N frames (and never exit)
//   --pause-after N:FILE   after N frames, stop reading until FILE exists
//   --ignore-eof           keep running after the end of input
//   --flood-hello N        send N hellos without reading, then sleep
//   --oversized            send a frame announcing 2,000,000 bytes
//   --garbage              send a frame that is not JSON
//   --stderr TEXT          write TEXT and a line feed to standard error at start
//   --grandchild           start a process of its own that sleeps and holds its pipes, and
//                          record "grandchild pid=.."
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string record;
  std::string want;
  std::string protocol;
  bool hello = true;
  bool subscribe = false;
  std::string subscribe_events;
  bool ping = false;
  int exit_at_start = -1;
  long exit_after = -1;
  long stop_reading_after = -1;
  long pause_after = -1;
  std::string pause_until;
  bool ignore_eof = false;
  long flood_hello = 0;
  bool oversized = false;
  bool garbage = false;
  std::string stderr_text;
  bool grandchild = false;
};

int record_fd = -1;

void record(const std::string& line) {
  if (record_fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = ::write(record_fd, text.data(), text.size());
  (void)ignored;
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(9);
    done += static_cast<std::size_t>(n);
  }
}

std::string frame(const std::string& body, std::uint32_t length) {
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                  static_cast<char>(length)};
  return out + body;
}

void send(const std::string& body) { write_all(frame(body, static_cast<std::uint32_t>(body.size()))); }

std::string json_list(const std::string& csv, bool quote) {
  std::string out = "[";
  std::size_t start = 0;
  bool first = true;
  while (!csv.empty() && csv != "-" && start <= csv.size()) {
    std::size_t end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    if (!first) out += ",";
    first = false;
    out += quote ? "\"" + csv.substr(start, end - start) + "\"" : csv.substr(start, end - start);
    start = end + 1;
  }
  return out + "]";
}

std::string hello_body(const Options& o) {
  std::string body = R"({"t":"hello","want":)" + json_list(o.want, true);
  if (!o.protocol.empty()) body += R"(,"protocol":)" + json_list(o.protocol, false);
  return body + "}";
}

bool read_exact(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(0, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--record")
      o.record = next();
    else if (a == "--want")
      o.want = next();
    else if (a == "--protocol")
      o.protocol = next();
    else if (a == "--no-hello")
      o.hello = false;
    else if (a == "--subscribe") {
      o.subscribe = true;
      o.subscribe_events = next();
    } else if (a == "--ping")
      o.ping = true;
    else if (a == "--exit-at-start")
      o.exit_at_start = std::stoi(next());
    else if (a == "--exit-after")
      o.exit_after = std::stol(next());
    else if (a == "--stop-reading-after")
      o.stop_reading_after = std::stol(next());
    else if (a == "--pause-after") {
      std::string v = next();
      o.pause_after = std::stol(v.substr(0, v.find(':')));
      o.pause_until = v.substr(v.find(':') + 1);
    } else if (a == "--ignore-eof")
      o.ignore_eof = true;
    else if (a == "--flood-hello")
      o.flood_hello = std::stol(next());
    else if (a == "--oversized")
      o.oversized = true;
    else if (a == "--garbage")
      o.garbage = true;
    else if (a == "--stderr")
      o.stderr_text = next();
    else if (a == "--grandchild")
      o.grandchild = true;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (!o.record.empty()) {
    record_fd = ::open(o.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* id = std::getenv("DREL_EXTENSION_ID");
    record("start id=" + std::string(id ? id : "") + " cwd=" + std::filesystem::current_path().string() +
           " pid=" + std::to_string(::getpid()));
  }
  if (!o.stderr_text.empty()) {
    std::string line = o.stderr_text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
  }
  if (o.grandchild) {
    pid_t pid = ::fork();
    if (pid == 0) sleep_forever();  // keeps the inherited standard streams open
    record("grandchild pid=" + std::to_string(pid));
  }
  if (o.exit_at_start >= 0) return o.exit_at_start;
  if (o.flood_hello > 0) {
    for (long i = 0; i < o.flood_hello; ++i) send(hello_body(o));
    record("flooded");
    sleep_forever();
  }
  if (o.oversized) {
    write_all(frame("", 2'000'000));
    sleep_forever();
  }
  if (o.garbage) {
    send("not json");
    sleep_forever();
  }
  if (o.hello) send(hello_body(o));
  if (o.subscribe) send(R"({"t":"subscribe","events":)" + json_list(o.subscribe_events, true) + "}");
  if (o.ping) send(R"({"t":"ping"})");
  long received = 0;
  for (;;) {
    if (received == o.stop_reading_after) {
      record("stopped reading");
      sleep_forever();
    }
    if (received == o.pause_after) {
      record("pausing");
      while (!std::filesystem::exists(o.pause_until)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      record("resuming");
    }
    char header[4];
    if (!read_exact(header, 4)) break;
    std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                           (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                           (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                           std::uint32_t{static_cast<unsigned char>(header[3])};
    std::string body(length, '\0');
    if (!read_exact(body.data(), length)) break;
    record(body);
    ++received;
    if (received == o.exit_after) return 7;
  }
  record("eof");
  if (o.ignore_eof) sleep_forever();
  return 0;
}
