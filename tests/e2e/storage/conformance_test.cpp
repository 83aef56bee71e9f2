// One suite over the StorageBackend interface, run against every backend on real servers:
// Apache mod_dav_fs, nginx dav-ext, npm webdav-server, s3rver (behind a SigV4 check) in both
// addressing styles, and the vendor service's test double (transfers signed for that s3rver).
#include <algorithm>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"
#include "test_backends.h"

namespace drel::storage_tests {
namespace {

using sync::StorageBackend;
using sync::StorageError;
using utils::as_bytes;
using utils::to_bytes;

// One row of the suite's table. Only S3 reads s3_path_style; the other rows pass it just to reach
// reports_quota, which tells the quota test whether to expect figures.
struct Target {
  std::string name;
  ServerKind server;
  bool s3_path_style = true;
  bool reports_quota = false;
};

// The vendor service lists only below the store root.
constexpr std::string_view kVendorListRoot = "drelinput-sync/v1/";

// GoogleTest finds this by argument type and prints the name in failures, where it would otherwise
// dump the struct's bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// Each test runs once per Target. Servers are shared between tests, so what keeps the tests apart
// is the place fresh_backend() gives them: a new folder, prefix or account.
class Conformance : public ::testing::TestWithParam<Target> {
 protected:
  bool is_s3() const { return GetParam().server == ServerKind::S3; }
  bool is_vendor() const { return GetParam().server == ServerKind::Vendor; }
  // Where listed keys live: the store root for the vendor service, anywhere for the others.
  std::string list_root() const { return is_vendor() ? std::string(kVendorListRoot) : std::string(); }

  // A backend rooted in a folder (WebDAV) or prefix (S3) of its own.
  std::unique_ptr<StorageBackend> fresh_backend(const std::string& password_override = "") {
    // An override replaces the password or secret, and for the vendor service the account itself.
    // That way a test gets a backend whose calls must be refused.
    const Target& t = GetParam();
    folder_ = unique_name("t");
    // No folder is needed here, because every new account starts with a space of its own.
    if (t.server == ServerKind::Vendor) {
      auto& vendor = shared_vendor();
      return vendor.backend(password_override.empty() ? vendor.new_account() : password_override);
    }
    if (t.server == ServerKind::S3) {
      auto& server = shared_server(ServerKind::S3);
      S3Options o;
      // Virtual-host addressing puts the bucket in front of the host name, which can't be done
      // with a bare IP address, hence the name below localhost.
      o.endpoint = t.s3_path_style ? "http://127.0.0.1:" + std::to_string(server.port())
                                   : "http://s3.localhost:" + std::to_string(server.port());
      o.path_style = t.s3_path_style;
      o.prefix = "/" + folder_ + "/";
      o.secret = password_override;
      return make_s3(o);
    }
    test_servers::Credentials creds;
    // The quota server serves its store from the root, the other two below /dav.
    const std::string root = t.server == ServerKind::QuotaWebdav ? "" : "/dav";
    auto backend = make_webdav(origin_of(t.server) + root + "/" + folder_ + "/", creds.user,
                               password_override.empty() ? creds.password : password_override);
    // With a wrong password the folder could not be created, so that step is left to backends that
    // can log in.
    if (password_override.empty()) {
      auto made = backend->create_storage_dir();
      // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
      // function that returns one.
      EXPECT_TRUE(made) << made.error().text;
    }
    return backend;
  }

  std::string folder_;
};

TEST_P(Conformance, PutGetStatRoundTripKeepsBytesAndOddKeys) {
  auto backend = fresh_backend();
  // Zero bytes, bytes that are not UTF-8 and both line ending characters: a text conversion or a
  // cut at the first zero on the way would show.
  const utils::Bytes binary = {0, 1, 2, 0xff, 0xfe, '\n', '\r', 0};
  // The keys try a space, a plus sign, non-ASCII letters and deep paths, which go wrong if
  // escaping is missing or done twice. No folder is created beforehand, so put has to cope with
  // missing parents.
  const std::vector<std::string> keys = {"meta.json", "drelinput-sync/v1/blobs/ab cd+ef", "d/中文 名.txt",
                                         "a/b/c/d/e.bin"};
  for (const auto& key : keys) {
    auto put = backend->put(key, binary);
    ASSERT_TRUE(put) << key << ": " << put.error().text;
  }
  for (const auto& key : keys) {
    auto got = backend->get(key);
    ASSERT_TRUE(got) << got.error().text;
    // Two layers: the outer result says whether the call worked, the inner one whether the object
    // exists.
    ASSERT_TRUE(got->has_value()) << key;
    EXPECT_EQ(**got, binary) << key;
    auto st = backend->stat(key);
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(st->has_value()) << key;
    EXPECT_EQ((*st)->key, key);
    EXPECT_EQ((*st)->size, binary.size());
    ASSERT_TRUE((*st)->modified.has_value());
    // Two minutes of slack allow for coarse server timestamps and a slow run, yet still catch a
    // wrong time zone or unit.
    EXPECT_NEAR(static_cast<double>(*(*st)->modified), static_cast<double>(::time(nullptr)), 120);
  }
  // Replacing keeps only the new bytes.
  ASSERT_TRUE(backend->put("meta.json", as_bytes("second")));
  EXPECT_EQ(**backend->get("meta.json"), to_bytes("second"));
  // An empty object is an object.
  ASSERT_TRUE(backend->put("empty", {}));
  auto empty = backend->get("empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_P(Conformance, AbsentObjectsAreNoneAndDeletingThemSucceeds) {
  auto backend = fresh_backend();
  // The folder of this key does not exist either, which must count as an absent object and not as
  // an error.
  auto got = backend->get("nope/missing.bin");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(got->has_value());
  auto st = backend->stat("nope/missing.bin");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(st->has_value());
  EXPECT_TRUE(backend->remove("nope/missing.bin"));
  EXPECT_TRUE(backend->remove("missing-at-root"));

  ASSERT_TRUE(backend->put("x/y", as_bytes("1")));
  ASSERT_TRUE(backend->remove("x/y"));
  EXPECT_FALSE(backend->get("x/y")->has_value());
  // Deleting a second time succeeds as well, so a caller can repeat a deletion without looking
  // first.
  EXPECT_TRUE(backend->remove("x/y"));
}

// An object read into a sink arrives whole, in the order it was stored, in pieces.
TEST_P(Conformance, GetIntoHandsOverTheBytesAsTheyArrive) {
  auto backend = fresh_backend();
  // 3,145,735 bytes: large enough to arrive in several pieces, and an odd length so that the last
  // piece is unlikely to be a full one.
  utils::Bytes stored(3 * 1024 * 1024 + 7);
  // i * 131 alone repeats every 256 bytes, so swapped or repeated blocks could go unnoticed. The
  // second term shifts the pattern by one every 4,099 bytes.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  ASSERT_TRUE(backend->put("big/object.bin", stored));
  utils::Bytes arrived;
  int pieces = 0;
  auto got = backend->get_into("big/object.bin", [&](utils::ByteView piece) {
    arrived.insert(arrived.end(), piece.begin(), piece.end());
    ++pieces;
  });
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_TRUE(arrived == stored);
  // More than one piece shows that the object is passed on while it arrives and not collected
  // first.
  EXPECT_GT(pieces, 1);

  // An absent object is reported as false, without an error and without a single call of the sink.
  pieces = 0;
  auto absent = backend->get_into("big/missing.bin", [&](utils::ByteView) { ++pieces; });
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_FALSE(*absent);
  EXPECT_EQ(pieces, 0);
}

TEST_P(Conformance, ListReturnsEveryObjectUnderThePrefix) {
  auto backend = fresh_backend();
  const std::string r = list_root();
  // "devices-not" begins with the same letters as "devices", and "other/z" lies outside "root/":
  // the first tests where a prefix ends, the second that a listing stays below it.
  const std::vector<std::string> keys = {r + "root/devices/pc-1/manifest.1",
                                         r + "root/devices/pc-1/manifest.2",
                                         r + "root/devices/pc-2/info",
                                         r + "root/blobs/aa",
                                         r + "root/meta.json",
                                         r + "root/devices-not/x",
                                         r + "other/z"};
  // Each object holds its own key as content, so the size check below can compare against the
  // length of the key.
  for (const auto& key : keys) ASSERT_TRUE(backend->put(key, as_bytes(key)));

  // Sorts the keys, since the interface is not held to any order of entries here.
  auto keys_of = [](const std::vector<sync::ObjectEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.key);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto devices = backend->list(r + "root/devices/");
  ASSERT_TRUE(devices) << devices.error().text;
  EXPECT_THAT(keys_of(*devices),
              ::testing::ElementsAre(r + "root/devices/pc-1/manifest.1", r + "root/devices/pc-1/manifest.2",
                                     r + "root/devices/pc-2/info"));
  for (const auto& e : *devices) {
    EXPECT_EQ(e.size, e.key.size());
    EXPECT_TRUE(e.modified.has_value());
  }
  // Without the final slash the prefix is plain text and not a folder, so the three device files
  // and the one in the neighbouring folder match.
  auto partial = backend->list(r + "root/devices");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 4u);  // "root/devices-not/x" shares the text prefix
  // For all but the vendor service this is the empty prefix. Finding exactly the seven keys also
  // shows that objects of other tests stay out of view.
  auto all = backend->list(r);
  ASSERT_TRUE(all);
  EXPECT_EQ(keys_of(*all).size(), keys.size());
  // A folder that does not exist gives an empty list, so callers need not tell it from an empty
  // one.
  auto none = backend->list(r + "missing/folder/");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

// The probe writes an object of its own, which must be gone afterwards or it would turn up in
// later listings.
TEST_P(Conformance, ProbeWritesReadsAndCleansUp) {
  auto backend = fresh_backend();
  auto probe = backend->probe();
  ASSERT_TRUE(probe) << probe.error().text;
  EXPECT_FALSE(backend->get(".drel-sync-probe")->has_value());
}

TEST_P(Conformance, StorageFolderExistsAfterCreation) {
  // These two have no folder to create, so the answer is yes from the start and creating succeeds.
  if (is_s3() || is_vendor()) {
    auto backend = fresh_backend();
    EXPECT_EQ(backend->storage_dir_exists(), true);
    EXPECT_TRUE(backend->create_storage_dir());
    return;
  }
  test_servers::Credentials creds;
  const std::string root = GetParam().server == ServerKind::QuotaWebdav ? "" : "/dav";
  // Built by hand, because fresh_backend() would already have created the folder. Three levels are
  // missing here, and WebDAV's MKCOL makes only one level at a time, so the backend has to create
  // the parents first.
  auto backend = make_webdav(origin_of(GetParam().server) + root + "/" + unique_name("new") + "/deeper/still",
                             creds.user, creds.password);
  auto before = backend->storage_dir_exists();
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_FALSE(*before);
  auto made = backend->create_storage_dir();
  ASSERT_TRUE(made) << made.error().text;
  // Comparing the whole result with true also fails if the call itself returned an error.
  EXPECT_EQ(backend->storage_dir_exists(), true);
  EXPECT_TRUE(backend->create_storage_dir());  // again: the folders exist already
}

TEST_P(Conformance, QuotaIsReportedOnlyWhereTheServerKnowsIt) {
  auto backend = fresh_backend();
  ASSERT_TRUE(backend->put("q", utils::Bytes(1000, 'q')));
  auto quota = backend->quota();
  ASSERT_TRUE(quota) << quota.error().text;
  // A server that doesn't know its quota gives an empty value, not an error.
  if (!GetParam().reports_quota) {
    EXPECT_FALSE(quota->has_value());
    return;
  }
  if (is_vendor()) {  // the account's figures: the size of the space is known
    ASSERT_TRUE(quota->has_value());
    // The account is new, so its use is exactly the 1000 bytes just written, and 1,073,741,824 -
    // 1000 = 1,073,740,824 remain.
    EXPECT_EQ((*quota)->used, 1000u);
    EXPECT_EQ((*quota)->total, std::uint64_t{1} << 30);
    EXPECT_EQ((*quota)->available, (std::uint64_t{1} << 30) - 1000);
    auto account = backend->account_usage();
    ASSERT_TRUE(account && account->has_value());
    EXPECT_EQ((*account)->used, 1000u);
    EXPECT_EQ((*account)->state, "active");
    return;
  }
  ASSERT_TRUE(quota->has_value());
  // Only bounds are checked, as the server's figure may cover more than this object. Used and
  // available together must stay within 4 MiB.
  EXPECT_GE((*quota)->used, 1000u);
  ASSERT_TRUE((*quota)->available.has_value());
  EXPECT_LE(*(*quota)->available + (*quota)->used, 4u * 1024 * 1024);
  EXPECT_FALSE((*quota)->total.has_value());
  EXPECT_FALSE(backend->account_usage()->has_value());
}

TEST_P(Conformance, WrongSecretIsAnAuthErrorThatNeverShowsTheSecret) {
  const std::string wrong = "wrong-secret-XYZ";
  auto backend = fresh_backend(wrong);
  // put and remove have the same result type and can share a loop; list and get return something
  // else and are checked after it.
  for (auto result : {backend->put("k", as_bytes("v")), backend->remove("k")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StorageError::Kind::Auth) << result.error().text;
    EXPECT_EQ(result.error().text.find(wrong), std::string::npos);
    // S3 signatures can travel in the address, so an error text that quotes the whole address
    // would give one away.
    EXPECT_EQ(result.error().text.find("X-Amz-Signature"), std::string::npos);
    // The vendor service is entered by a login and not by a password or access key, so its user is
    // told to sign in again.
    EXPECT_EQ(sync::user_text(result.error()),
              is_vendor() ? "登录已失效，请重新登录" : "认证失败：用户名、密码或访问密钥不正确，或没有读写权限");
  }
  auto listed = backend->list(list_root());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StorageError::Kind::Auth);
  auto got = backend->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StorageError::Kind::Auth);
}

TEST_P(Conformance, ParallelCallsOnOneBackendAllLand) {
  auto backend = fresh_backend();
  const std::string r = list_root();
  // The shared parent exists first: Apache answers a second concurrent MKCOL of one folder
  // with 403, and the sync round never uploads in parallel.
  ASSERT_TRUE(backend->put(r + "devices/first", as_bytes(r + "devices/first")));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex error_mutex;
  std::string first_error;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string key = r + "devices/d" + std::to_string(t) + "/obj" + std::to_string(i);
        // The key is also the content, so an answer that got mixed up between threads shows as a
        // mismatch.
        if (auto put = backend->put(key, as_bytes(key)); !put) {
          ++failures;
          // Guards only the text; the counter is atomic. A failed read adds to the count without a
          // text, so the message may be empty.
          std::lock_guard lock(error_mutex);
          if (first_error.empty()) first_error = put.error().text;
        }
        auto got = backend->get(key);
        if (!got || !got->has_value() || utils::as_text(**got) != key) ++failures;
      }
    });
  }
  // After the joins the counter and the text can be read without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto listed = backend->list(r + "devices/");
  ASSERT_TRUE(listed);
  // 6 threads with 8 objects each make 48, plus the one put first.
  EXPECT_EQ(listed->size(), 49u);
}

// The name function makes each row part of the test name. GoogleTest allows only letters, digits
// and underscores there, so keep to those in Target names.
INSTANTIATE_TEST_SUITE_P(Servers, Conformance,
                         ::testing::Values(Target{"apache", ServerKind::Apache}, Target{"nginx", ServerKind::Nginx},
                                           Target{"webdav_server", ServerKind::QuotaWebdav, true, true},
                                           Target{"s3_path_style", ServerKind::S3, true},
                                           Target{"s3_virtual_host", ServerKind::S3, false},
                                           Target{"vendor_service", ServerKind::Vendor, true, true}),
                         [](const auto& info) { return info.param.name; });

// A storage folder typed with a space and non-ASCII letters, as a user would: every
// operation works, and the same folder given already escaped is the same store.
TEST(WebdavFolderNames, SpacesAndNonAsciiLettersWork) {
  for (ServerKind kind : {ServerKind::Apache, ServerKind::Nginx}) {
    test_servers::Credentials creds;
    // Two levels, each with a space, and the second with non-ASCII letters, so creating the parent
    // folder is tried with such a name too.
    const std::string folder = unique_name("My Sync") + "/同步 库";
    auto backend = make_webdav(origin_of(kind) + "/dav/" + folder, creds.user, creds.password);
    auto made = backend->create_storage_dir();
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE(backend->put("devices/a b.json", to_bytes("1")));
    auto got = backend->get("devices/a b.json");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->value_or(utils::Bytes{}), to_bytes("1"));
    auto listed = backend->list("");
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), 1u);
    // The key comes back unescaped and relative to the storage folder, just as it was given to
    // put.
    EXPECT_EQ(listed->front().key, "devices/a b.json");

    std::string escaped = folder;
    // Escapes only the spaces and leaves the other letters as typed. The loop ends because the
    // replacement contains no space.
    for (std::size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "%20");
    // This form also ends in a slash and the first one doesn't; both must lead to the same folder.
    auto same = make_webdav(origin_of(kind) + "/dav/" + escaped + "/", creds.user, creds.password);
    EXPECT_EQ(same->storage_dir_exists(), true);
    auto again = same->get("devices/a b.json");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->value_or(utils::Bytes{}), to_bytes("1"));
    EXPECT_TRUE(same->remove("devices/a b.json"));
    // Removed through one backend and gone in the other, so both see the same store.
    EXPECT_EQ(backend->list("")->size(), 0u);
  }
}

TEST(WebdavServerQuota, AFullStoreAnswers507AsFatal) {
  // A server of its own with room for 2000 bytes: the 500 bytes fit, the 5000 do not.
  auto server = test_servers::start_quota_webdav({}, 2000);
  ASSERT_TRUE(server) << server.error();
  test_servers::Credentials creds;
  auto backend = make_webdav("http://127.0.0.1:" + std::to_string((*server)->port()), creds.user, creds.password);
  ASSERT_TRUE(backend->put("small", utils::Bytes(500, 'a')));
  auto full = backend->put("big", utils::Bytes(5000, 'b'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StorageError::Kind::Fatal);
  // The text holds just the method, the key and the status, without the server's address or the
  // login.
  EXPECT_EQ(full.error().text, "PUT big: HTTP 507");
}

TEST(S3Listing, FollowsContinuationTokensAcrossPages) {
  auto& server = shared_server(ServerKind::S3);
  S3Options o;
  o.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  o.prefix = unique_name("pages");
  auto backend = make_s3(o);
  ASSERT_TRUE(backend);
  // Three more than a page, so the listing has to ask a second time. A backend that ignored the
  // continuation token would return 1000.
  constexpr int kObjects = 1003;  // the server's page holds 1000
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on, so the threads share out all the numbers
      // without overlap.
      for (int i = t; i < kObjects; i += 8) {
        char key[32];
        // Padding with zeros makes text order equal to number order, which the checks of the first
        // and last key rely on.
        std::snprintf(key, sizeof key, "obj/%05d", i);
        if (!backend->put(key, as_bytes("x"))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  auto listed = backend->list("obj/");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kObjects));
  EXPECT_EQ(listed->front().key, "obj/00000");
  // The last number is 1003 - 1. S3 lists keys in order, so finding it at the end shows that the
  // pages were joined in the right sequence.
  EXPECT_EQ(listed->back().key, "obj/01002");
}

}  // namespace
}  // namespace drel::storage_tests
