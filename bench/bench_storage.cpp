// Storage throughput against loopback servers (Apache mod_dav_fs WebDAV and s3rver), side by
// side with rclone doing the same work against the same server in the same run: 1,000 PUTs of
// 1 KiB, a listing of 10,000 objects, one 64 MiB PUT and GET. Prints our time, rclone's, the
// ratio and the TCP connections our agent opened. Then the vendor service backend beside the S3
// backend on the same s3rver (the vendor double signs presigned URLs of it): time and requests
// per operation, the price of the signing round trips. DREL_BENCH_PUTS, DREL_BENCH_LISTED (a
// multiple of 100), DREL_BENCH_LARGE_MIB and DREL_BENCH_VENDOR_OPS (500 objects beside S3)
// change the sizes.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench_support.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/net/official/official_backend.h"
#include "drel-sync/net/s3_backend.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "servers/servers.h"
#include "vendor/vendor_control.h"

namespace {

using drel::bench::seconds_since;
namespace fs = std::filesystem;
using drel::sync::HttpAgent;
using drel::sync::StorageBackend;
using Clock = std::chrono::steady_clock;

// The three sizes are read from the environment before main starts and stay constant, so the
// WebDAV and S3 sides run with the same amounts.
const int kSmallPuts = drel::bench::env_int("DREL_BENCH_PUTS", 1000);
const int kListed = drel::bench::env_int("DREL_BENCH_LISTED", 10000);
// The cast comes before the shift so the shift is done in std::size_t: 64 becomes 67,108,864
// bytes, and on a 64-bit system 2048 still fits where an int would overflow.
const std::size_t kLarge = static_cast<std::size_t>(drel::bench::env_int("DREL_BENCH_LARGE_MIB", 64)) << 20;
// rclone is run without a --transfers flag, so our uploads must use its default for the two times
// to compare equal concurrency.
constexpr int kThreads = 4;  // rclone's default --transfers

// Runs the work once on the calling thread and returns wall seconds. Whatever the callable does is
// counted, so preparation belongs outside it.
double timed(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return seconds_since(start);
}

// Calls job for the indexes 0 to count - 1 and returns when the last call is done. The threads
// draw indexes from one shared counter instead of taking fixed slices, so a slow request holds up
// one thread and the others carry on. The job runs concurrently with itself and must allow that.
void parallel(int count, int threads, const std::function<void(int)>& job) {
  std::vector<std::thread> pool;
  std::atomic<int> next{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands an index to exactly one thread. A thread stops at the first
      // index past the end, so with 1,000 jobs and 4 threads the counter finishes at 1,004.
      for (int i = next++; i < count; i = next++) job(i);
    });
  }
  // The threads hold references to the local counter and to job, so they must be joined before
  // this function returns. It also makes a surrounding timed() cover the last request.
  for (auto& th : pool) th.join();
}

// Runs one rclone command through the shell and returns its wall time, process start included. The
// NAME=value entries become assignments in front of the command and replace a config file. Neither
// they nor args are quoted here, so they must hold no spaces or shell characters.
double rclone(const std::vector<std::string>& env, const std::string& args) {
  std::string command;
  for (const auto& e : env) command += e + " ";
  // The environment's AWS_CA_BUNDLE would make rclone's S3 client refuse its own transport.
  command += "env -u AWS_CA_BUNDLE rclone --config /dev/null " + args + " >/dev/null 2>/tmp/drel-bench-rclone.err";
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double t = seconds_since(start);
  // rc is the raw status from std::system, so on Linux an exit code of 1 shows as 256. The time is
  // returned even after a failure, and the row is still printed.
  if (rc != 0) std::fprintf(stderr, "rclone failed (%d): %s\n", rc, args.c_str());
  return t;
}

// rclone expects a password in its configuration in its own obscured form, so rclone itself is
// asked to convert it. The result is empty if the pipe can't be opened. The password stands
// between single quotes and must not contain one.
std::string rclone_obscure(const std::string& password) {
  std::string out;
  FILE* p = ::popen(("rclone obscure '" + password + "'").c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // The line ending that rclone prints has to go: inside the command built by rclone() it would
  // end the shell command right after the assignment.
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A ratio below 1 means we were faster: 2 s against 4 s prints 0.50. If rclone's time is 0 the
// ratio prints as 0 instead of dividing by it.
void report(const std::string& what, double ours, double theirs, std::uint64_t connections) {
  std::printf("%-34s ours %8.3f s   rclone %8.3f s   ratio %5.2f   our TCP connections %llu\n", what.c_str(), ours,
              theirs, theirs > 0 ? ours / theirs : 0.0, static_cast<unsigned long long>(connections));
  // Stdout is buffered in blocks when it goes to a file or pipe; flushing keeps the rows in order
  // with the failure messages on stderr.
  std::fflush(stdout);
}

// What run_side needs to put one server through the same steps as another. The backend and agent
// are borrowed, so they must outlive the run, and the agent must be the one the backend uses or
// the connection counts mean nothing. main fills the fields by position, so their order matters.
struct Side {
  std::string name;
  StorageBackend* backend;
  HttpAgent* agent;
  std::vector<std::string> rclone_env;
  std::string remote;                                 // rclone path of our root
  std::function<void(const std::string&)> seed_list;  // creates kListed objects under the given folder
};

// Our client goes first in each step, then rclone. Uploads go to different names so that neither
// finds the other's objects in place, while the listing reads one seeded folder for both. The
// large GETs depend on the objects left by the large PUTs. Connections are reported as the
// difference of a running counter.
void run_side(Side& side, const fs::path& work) {
  std::printf("== %s ==\n", side.name.c_str());
  std::string kib(1024, 'x');
  // The PUTs of 1 KiB.
  // The folder exists first: Apache refuses a second concurrent MKCOL of one folder.
  (void)side.backend->put("small-ours/first", drel::utils::as_bytes(kib));
  // Read after the untimed first PUT, so the connection it opened isn't counted. If that
  // connection is reused, the row can show fewer than the 4 threads would suggest.
  auto before = side.agent->connections_opened();
  double ours = timed([&] {
    parallel(kSmallPuts, kThreads, [&](int i) {
      if (!side.backend->put("small-ours/f" + std::to_string(i), drel::utils::as_bytes(kib)))
        std::fprintf(stderr, "put failed\n");
    });
  });
  auto conns = side.agent->connections_opened() - before;
  // rclone copies from disk, so its source files are written before its clock starts. This call
  // also creates the work folder itself, which later receives the large files.
  fs::create_directories(work / "small");
  for (int i = 0; i < kSmallPuts; ++i)
    std::ofstream(work / "small" / ("f" + std::to_string(i)), std::ios::binary) << kib;
  double theirs = rclone(side.rclone_env, "copy " + (work / "small").string() + " " + side.remote + "/small-rclone");
  report(std::to_string(kSmallPuts) + " PUTs of 1 KiB", ours, theirs, conns);

  // The listing.
  side.seed_list("listing");
  // Read again after the seeding, because the S3 side seeds through this same agent and those
  // connections are not part of the listing.
  before = side.agent->connections_opened();
  // Kept outside the timed block so the check can follow the measurement. A failed listing counts
  // as 0 objects and is reported below like a short one.
  std::size_t seen = 0;
  ours = timed([&] {
    auto listed = side.backend->list("listing/");
    seen = listed ? listed->size() : 0;
  });
  conns = side.agent->connections_opened() - before;
  // The seeded objects lie in subfolders, so rclone has to list recursively to cover the same set.
  theirs = rclone(side.rclone_env, "lsf -R " + side.remote + "/listing");
  if (seen != static_cast<std::size_t>(kListed)) std::fprintf(stderr, "listed %zu objects\n", seen);
  report("list " + std::to_string(kListed) + " objects", ours, theirs, conns);

  // One large PUT and GET.
  std::string large(kLarge, '\0');
  // Fills the buffer with a repeatable pattern instead of zeros, keeping the low byte of the
  // shifted product. Index 0 gives 0; index 1 gives 2654435761 >> 13 = 324027, whose low byte is
  // 187.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before rclone reads it.
  std::ofstream(work / "large.bin", std::ios::binary) << large;
  before = side.agent->connections_opened();
  ours = timed([&] {
    if (!side.backend->put("large-ours.bin", drel::utils::as_bytes(large))) std::fprintf(stderr, "large put failed\n");
  });
  conns = side.agent->connections_opened() - before;
  // copyto takes the destination as the exact object name; copy would treat it as a folder.
  theirs = rclone(side.rclone_env, "copyto " + (work / "large.bin").string() + " " + side.remote + "/large-rclone.bin");
  const std::string large_size = std::to_string(kLarge >> 20) + " MiB";
  report("PUT " + large_size, ours, theirs, conns);
  before = side.agent->connections_opened();
  ours = timed([&] {
    auto got = side.backend->get("large-ours.bin");
    // The three tests go in order: the call failed, it returned no object, or the object has the
    // wrong size. The content itself is not compared.
    if (!got || !*got || (*got)->size() != kLarge) std::fprintf(stderr, "large get failed\n");
  });
  conns = side.agent->connections_opened() - before;
  // Downloads to a new name. Aimed at large.bin, rclone could find the file unchanged and skip the
  // transfer that is being timed.
  theirs = rclone(side.rclone_env, "copyto " + side.remote + "/large-rclone.bin " + (work / "large-back.bin").string());
  report("GET " + large_size, ours, theirs, conns);
}

// API requests the vendor double saw since its last reset (its log lists storage stand-in
// requests too, which these operations never use).
int api_requests(drel::test_vendor::VendorService& vendor) {
  int n = 0;
  // The loop walks a reference into this value, so the log is kept in a variable that lives until
  // the loop ends.
  const auto log = vendor.log();
  for (const auto& r : log["requests"]) n += r["path"].get<std::string>().starts_with("/v1/") ? 1 : 0;
  return n;
}

// Whole rounds through the vendor double: one device uploads the files, a second one downloads
// them. Transfers are signed ahead in batches, so the signing requests stay near one per 100
// transfers (the column beside them), not one per transfer.
void vendor_rounds(drel::test_vendor::VendorService& vendor) {
  using namespace drel;
  constexpr int kFiles = 132;
  const std::string account = vendor.new_account();
  // Both backends belong to one account, which is how the second device finds what the first one
  // uploaded. The library has to be created before either device syncs.
  auto uploader = vendor.backend(account);
  auto downloader = vendor.backend(account);
  if (!sync::init_remote_store(*uploader, test::test_key(1))) {
    std::fprintf(stderr, "could not create the library\n");
    return;
  }
  test::Device a("bench-a"), b("bench-b");
  for (int i = 0; i < kFiles; ++i) a.folder.set("notes/n" + std::to_string(i) + ".txt", "note " + std::to_string(i));
  std::printf("== rounds through the vendor service, %d files of a few bytes ==\n", kFiles);
  std::printf("%-34s %10s %10s %14s %18s %12s %10s\n", "round", "s", "transfers", "signing req", "one per 100 transf",
              "signed items", "API req");
  // Runs one sync and prints its figures. The vendor log is cleared first, so the counts belong to
  // this round alone, and it is read after the clock has stopped. The uploads flag chooses which
  // list of the outcome counts as transfers.
  auto round = [&](const char* what, test::Device& device, sync::StorageBackend& backend, bool uploads) {
    vendor.reset();
    auto start = std::chrono::steady_clock::now();
    auto outcome = device.sync(backend);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome) {
      std::printf("%-34s failed: %s\n", what, sync::log_text(outcome.error()).c_str());
      return;
    }
    const std::size_t transfers = uploads ? outcome->uploaded.size() : outcome->downloaded.size();
    int signing = 0, items = 0, api = 0;
    const auto log = vendor.log();
    for (const auto& r : log["requests"]) {
      const std::string path = r["path"];
      api += path.starts_with("/v1/") ? 1 : 0;
      // Counts signing requests and the items they carry separately: two requests of 100 and 32
      // items add 2 to the first and 132 to the second.
      if (path == "/v1/sync/sign") {
        ++signing;
        items += r.value("items", 0);
      }
    }
    // The expected number of signing requests is rounded up: 132 transfers give (132 + 99) / 100 =
    // 2, and exactly 100 give 1.
    std::printf("%-34s %10.3f %10zu %14d %18zu %12d %10d\n", what, took, transfers, signing, (transfers + 99) / 100,
                items, api);
    std::fflush(stdout);
  };
  // The order matters: this round fills the account from the first device, and the next one has
  // something to download because its own folder starts empty.
  round("first round, uploads", a, *uploader, true);
  round("second device's first round", b, *downloader, false);
}

// Runs the same operations through a plain S3 backend and through the vendor backend, both ending
// at the s3rver on s3_port, so the difference in time comes from the vendor path. The rows build
// on each other's objects and must keep their order.
void vendor_beside_s3(int s3_port, const drel::test_servers::S3Keys& keys) {
  using namespace drel;
  auto service = test_servers::start_vendor_service(s3_port, keys);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return;
  }
  test_vendor::VendorService vendor((*service)->port(), s3_port);
  auto official = vendor.backend(vendor.new_account());
  sync::S3Config config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(s3_port);
  config.region = "us-east-1";
  config.bucket = keys.bucket;
  // Keeps these objects apart from those run_side has already stored in the same bucket without a
  // prefix.
  config.prefix = "bench-beside-vendor";
  config.access_key_id = keys.access_key_id;
  config.secret_access_key = keys.secret_access_key;
  auto s3 = sync::new_s3_backend(std::move(config));
  if (!s3) return;

  const int ops = drel::bench::env_int("DREL_BENCH_VENDOR_OPS", 500);
  const std::string root = "drelinput-sync/v1/";
  const std::string kib(1024, 'v');
  // The a keys are uploaded by the first row, then read, checked and deleted. The b keys are
  // uploaded by the presigned row, so that it creates new objects too. Together they make the 2 *
  // ops objects the listing expects.
  std::vector<std::string> keys_a, keys_b;
  for (int i = 0; i < ops; ++i) {
    keys_a.push_back(root + "blobs/a" + std::to_string(i));
    keys_b.push_back(root + "blobs/b" + std::to_string(i));
  }
  std::vector<sync::PlannedTransfer> planned_puts, planned_gets;
  for (const auto& k : keys_b)
    planned_puts.push_back({sync::PlannedTransfer::Kind::Put, k, drel::utils::as_bytes(kib)});
  for (const auto& k : keys_a) planned_gets.push_back({sync::PlannedTransfer::Kind::Get, k, {}});

  std::printf("== vendor service beside S3, same s3rver, %d objects of 1 KiB, one thread ==\n", ops);
  std::printf("%-40s %10s %10s %12s %12s %14s\n", "operation", "S3 s", "S3 req", "vendor s", "vendor API",
              "vendor store");
  // Runs the work on S3, then on the vendor backend. Only the vendor API count is measured, from
  // the log; the S3 requests and vendor transfers are figures the caller passes in, so they must
  // be changed along with the work.
  auto row = [&](const char* what, const std::function<void(StorageBackend&)>& work, int s3_requests,
                 int vendor_transfers) {
    const double s3_time = timed([&] { work(**s3); });
    vendor.reset();
    const double vendor_time = timed([&] { work(*official); });
    std::printf("%-40s %10.3f %10d %12.3f %12d %14d\n", what, s3_time, s3_requests, vendor_time, api_requests(vendor),
                vendor_transfers);
    std::fflush(stdout);
  };
  row(
      "PUT, signed on the spot",
      [&](StorageBackend& b) {
        for (const auto& k : keys_a) (void)b.put(k, drel::utils::as_bytes(kib));
      },
      ops, ops);
  row(
      "presign (batches of 100) then PUT",
      [&](StorageBackend& b) {
        // Signs everything before the first upload, within the measured time. The minimum keeps
        // the last slice inside the vector: 250 transfers are signed as 100, 100 and 50.
        for (std::size_t i = 0; i < planned_puts.size(); i += 100) {
          (void)b.presign(std::span<const sync::PlannedTransfer>(planned_puts)
                              .subspan(i, std::min<std::size_t>(100, planned_puts.size() - i)));
        }
        for (const auto& k : keys_b) (void)b.put(k, drel::utils::as_bytes(kib));
      },
      ops, ops);
  row(
      "presign (batches of 100) then GET",
      [&](StorageBackend& b) {
        // The planned downloads name the a keys, which the first row has stored. They are cut into
        // batches like the uploads above.
        for (std::size_t i = 0; i < planned_gets.size(); i += 100) {
          (void)b.presign(std::span<const sync::PlannedTransfer>(planned_gets)
                              .subspan(i, std::min<std::size_t>(100, planned_gets.size() - i)));
        }
        for (const auto& k : keys_a) (void)b.get(k);
      },
      ops, ops);
  row(
      "stat",
      [&](StorageBackend& b) {
        for (const auto& k : keys_a) (void)b.stat(k);
      },
      ops, 0);
  // row takes a plain character pointer, so the built text needs a variable that outlives the
  // call.
  const std::string list_label = "list " + std::to_string(2 * ops) + " objects";
  // One S3 request is passed in because the default of 500 operations makes 1,000 objects, which
  // fit in one S3 listing page.
  row(
      list_label.c_str(),
      [&](StorageBackend& b) {
        auto listed = b.list(root + "blobs/");
        if (!listed || listed->size() != static_cast<std::size_t>(2 * ops))
          std::fprintf(stderr, "listing came back short\n");
      },
      1, 0);
  // Comes after the rows that read, stat and list the a keys. The b keys stay in the store.
  row(
      "delete",
      [&](StorageBackend& b) {
        for (const auto& k : keys_a) (void)b.remove(k);
      },
      ops, 0);
  std::string large(16u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The large object lies outside the blobs/ folder and is read back by the next row.
  row(
      "PUT 16 MiB (MD5 and signing included)",
      [&](StorageBackend& b) {
        if (!b.put(root + "large.bin", drel::utils::as_bytes(large))) std::fprintf(stderr, "large put failed\n");
      },
      1, 1);
  row(
      "GET 16 MiB",
      [&](StorageBackend& b) {
        auto got = b.get(root + "large.bin");
        if (!got || !*got || (*got)->size() != large.size()) std::fprintf(stderr, "large get failed\n");
      },
      1, 1);
  // Covers the rows above only, since vendor_rounds creates its own backends on a new account.
  std::printf("vendor TCP connections opened in all: %llu\n",
              static_cast<unsigned long long>(official->connections_opened()));
  vendor_rounds(vendor);
}

}  // namespace

// Runs the WebDAV side, the S3 side and the vendor comparison in turn. A server that fails to
// start ends the program with status 1.
int main(int argc, char** argv) {
  // "--vendor-only": just the vendor service beside S3 (no rclone, no WebDAV).
  const bool vendor_only = argc > 1 && std::string(argv[1]) == "--vendor-only";
  using namespace drel;
  const fs::path work = test_servers::make_temp_dir("bench-storage");
  test_servers::Credentials creds;

  if (!vendor_only) {
    auto apache = test_servers::start_apache_webdav(creds);
    if (!apache) {
      std::fprintf(stderr, "%s\n", apache.error().c_str());
      return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string((*apache)->port()) + "/dav";
    // The backend and the Side share this agent, so its counter shows the connections the backend
    // opened.
    auto agent = sync::build_http_agent({true, false, "127.0.0.1", nullptr, {}});
    sync::WebdavBackend backend({url, creds.user, creds.password, agent});
    const fs::path dav_root = (*apache)->dir() / "dav";
    Side side{"WebDAV (Apache mod_dav_fs)",
              &backend,
              agent.get(),
              {"RCLONE_CONFIG_DAV_TYPE=webdav", "RCLONE_CONFIG_DAV_URL=" + url, "RCLONE_CONFIG_DAV_VENDOR=other",
               "RCLONE_CONFIG_DAV_USER=" + creds.user, "RCLONE_CONFIG_DAV_PASS=" + rclone_obscure(creds.password)},
              "dav:",
              [&](const std::string& folder) {
                // Written straight into the served folder: 100 folders of a hundredth each.
                for (int d = 0; d < 100; ++d) {
                  fs::create_directories(dav_root / folder / ("d" + std::to_string(d)));
                  // The division drops any remainder: 10,000 gives 100 files in each of the 100
                  // folders, but 250 would give only 200 files in all and run_side would report
                  // the difference.
                  for (int f = 0; f < kListed / 100; ++f) {
                    std::ofstream(dav_root / folder / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << "x";
                  }
                }
                // Run as root, the seeded files would belong to root, so they are handed over to
                // the nobody user.
                if (::geteuid() == 0) std::system(("chown -R nobody " + (dav_root / folder).string()).c_str());
              }};
    run_side(side, work / "dav");
  }
  {
    test_servers::S3Keys keys;
    auto s3 = test_servers::start_s3(keys, true);
    if (!s3) {
      std::fprintf(stderr, "%s\n", s3.error().c_str());
      return 1;
    }
    const std::string endpoint = "http://127.0.0.1:" + std::to_string((*s3)->port());
    sync::S3Config config;
    config.endpoint = endpoint;
    config.region = "us-east-1";
    config.bucket = keys.bucket;
    config.access_key_id = keys.access_key_id;
    config.secret_access_key = keys.secret_access_key;
    config.path_style = true;
    auto backend = sync::new_s3_backend(std::move(config));
    if (!backend) return 1;
    sync::S3Backend& b = **backend;
    // Checked only here because the vendor comparison still needs the s3rver started above.
    if (vendor_only) {
      vendor_beside_s3((*s3)->port(), keys);
      fs::remove_all(work);
      return 0;
    }
    Side side{"S3 (s3rver behind the SigV4 check)",
              &b,
              &b.agent(),
              {"RCLONE_CONFIG_S3_TYPE=s3", "RCLONE_CONFIG_S3_PROVIDER=Other", "RCLONE_CONFIG_S3_ACCESS_KEY_ID=S3RVER",
               "RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=S3RVER", "RCLONE_CONFIG_S3_ENDPOINT=" + endpoint,
               "RCLONE_CONFIG_S3_FORCE_PATH_STYLE=true", "RCLONE_CONFIG_S3_REGION=us-east-1"},
              "s3:" + keys.bucket,
              [&](const std::string& folder) {
                std::printf("(seeding %d objects through our client, not timed)\n", kListed);
                std::fflush(stdout);
                // Not timed, so it uses 16 threads instead of kThreads. Objects are spread over
                // 100 folders by remainder: number 250 becomes d50/f250. A failed upload is not
                // reported here but shows up as a short count after the listing.
                parallel(kListed, 16, [&](int i) {
                  (void)b.put(folder + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                              drel::utils::as_bytes("x"));
                });
              }};
    run_side(side, work / "s3");
    vendor_beside_s3((*s3)->port(), keys);
  }
  std::error_code ec;
  // With an error code the cleanup doesn't throw, so a leftover file can't turn a finished run
  // into a failed one.
  fs::remove_all(work, ec);
  return 0;
}
