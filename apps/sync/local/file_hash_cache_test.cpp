#include "sync/local/file_hash_cache.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::TempFolder;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kT = 1'700'000'000 * kSecond;
constexpr platform::FileStamp kStamp{100, kT, 42, kT};

ContentDigest digest_of(std::uint8_t fill) {
  ContentDigest digest{};
  digest.fill(fill);
  return digest;
}

// A cache file written by hand, for what the cache itself never writes: a path given twice,
// a count that does not match the entries. The checksum is right, so only the reading of the
// entries can refuse it.
struct RawEntry {
  std::string path;
  CachedHash entry;
};
std::string raw_cache_file(const std::string& root, std::uint64_t count, const std::vector<RawEntry>& entries) {
  std::string out = "drel-hashes 1\n";
  auto little = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  little(root.size(), 4);
  out += root;
  little(count, 8);
  for (const RawEntry& e : entries) {
    little(e.entry.stamp.size, 8);
    little(static_cast<std::uint64_t>(e.entry.stamp.mtime_ns), 8);
    little(e.entry.stamp.inode, 8);
    little(static_cast<std::uint64_t>(e.entry.stamp.ctime_ns), 8);
    little(static_cast<std::uint64_t>(e.entry.hashed_at_ns), 8);
    out.append(e.entry.digest.begin(), e.entry.digest.end());
    little(e.path.size(), 4);
    out += e.path;
  }
  const auto check = utils::sha256(utils::as_bytes(out));
  out.append(check.begin(), check.end());
  return out;
}

TEST(CachedHashUsable, TrustsOnlyTheSameStampATickBeforeTheHash) {
  struct Case {
    const char* what;
    platform::FileStamp now;
    std::int64_t hashed_at;
    bool usable;
  };
  const Case cases[] = {
      {"same stamp, hashed well after the change", kStamp, kT + 10 * kSecond, true},
      {"size changed", {101, kT, 42, kT}, kT + 10 * kSecond, false},
      {"modification time changed", {100, kT + 1, 42, kT}, kT + 10 * kSecond, false},
      {"inode changed (file replaced)", {100, kT, 43, kT}, kT + 10 * kSecond, false},
      {"change time changed (times set back)", {100, kT, 42, kT + 1}, kT + 10 * kSecond, false},
      {"hashed within the same second as the change", kStamp, kT + kSecond / 2, false},
      {"hashed exactly one tick after the change", kStamp, kT + platform::kFileTimeTickNs, false},
      {"hashed just over a tick after the change", kStamp, kT + platform::kFileTimeTickNs + 1, true},
      {"hashed before the file's times (clock moved back)", kStamp, kT - 10 * kSecond, false},
  };
  for (const Case& c : cases) {
    const CachedHash entry{kStamp, c.hashed_at, digest_of(1)};
    EXPECT_EQ(cached_hash_usable(entry, c.now), c.usable) << c.what;
  }
  // An old modification time does not help when the change time is recent.
  const platform::FileStamp touched{100, kT - 100 * kSecond, 42, kT};
  EXPECT_FALSE(cached_hash_usable({touched, kT + kSecond, digest_of(1)}, touched));
}

// Counts the renames that replace the cache file (one per save that writes).
class CountingSaves : public platform::FileSystem {
 public:
  int saves = 0;
  platform::SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir,
                                      const std::string& to) override {
    ++saves;
    return FileSystem::rename_at(from_dir, from, to_dir, to);
  }
};

struct CacheFixture {
  TempFolder state;
  fs::path file = state / std::string(kHashCacheFileName);
  fs::path root = "/home/user/folder";

  std::unique_ptr<FileHashCache> loaded(platform::FileSystem& fs = platform::system_file_system()) const {
    auto cache = std::make_unique<FileHashCache>(file, root);
    cache->load(fs);
    return cache;
  }
  void save_two() const {
    FileHashCache cache(file, root);
    cache.remember("a.txt", {kStamp, kT + 10 * kSecond, digest_of(1)});
    cache.remember("sub/b.txt", {{7, kT, 9, kT}, kT + 10 * kSecond, digest_of(2)});
    cache.save(platform::system_file_system());
  }
};

TEST(FileHashCache, KeepsTheEntriesOfTheFilesSeenAndWritesOnlyWhenTheyChanged) {
  CacheFixture f;
  f.save_two();
  CountingSaves counting;
  {
    auto cache = f.loaded(counting);
    EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
    EXPECT_EQ(cache->lookup("sub/b.txt", {7, kT, 9, kT}), digest_of(2));
    EXPECT_EQ(cache->current("a.txt")->digest, digest_of(1));
    cache->save(counting);
    EXPECT_EQ(counting.saves, 0) << "nothing changed, nothing written";
  }
  {
    // b.txt is gone this time: its entry is dropped.
    auto cache = f.loaded(counting);
    EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
    cache->save(counting);
    EXPECT_EQ(counting.saves, 1);
  }
  auto cache = f.loaded();
  EXPECT_EQ(cache->lookup("sub/b.txt", {7, kT, 9, kT}), std::nullopt);
  EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
  // A changed file misses and is not current until it is hashed and remembered again.
  EXPECT_EQ(cache->lookup("a.txt", {101, kT, 42, kT}), std::nullopt);
  EXPECT_EQ(cache->current("a.txt"), std::nullopt);
  cache->remember("a.txt", {{101, kT, 42, kT}, kT + 5 * kSecond, digest_of(3)});
  EXPECT_EQ(cache->current("a.txt")->digest, digest_of(3));
}

// After the scan's save only the digests it could trust stay (the batch's check asks for
// them); the file is left as saved, and a load brings every entry back.
TEST(FileHashCache, KeepsOnlyTheUsableDigestsAfterASave) {
  CacheFixture f;
  f.save_two();
  CountingSaves counting;
  auto cache = f.loaded(counting);
  cache->remember("new.txt", {{5, kT, 11, kT}, kT + 10 * kSecond, digest_of(4)});
  EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
  EXPECT_EQ(cache->lookup("sub/b.txt", {8, kT, 9, kT}), std::nullopt);  // changed since its hash
  cache->save(counting);
  EXPECT_EQ(counting.saves, 1);
  const auto saved = utils::testing::read_text(f.file);
  cache->keep_only_usable_digests();
  struct Case {
    const char* path;
    std::optional<ContentDigest> digest;
  };
  for (const Case& c : {Case{"a.txt", digest_of(1)}, Case{"new.txt", digest_of(4)}, Case{"sub/b.txt", std::nullopt},
                        Case{"other.txt", std::nullopt}, Case{"", std::nullopt}, Case{"z", std::nullopt},
                        Case{"a.tx", std::nullopt}, Case{"a.txtx", std::nullopt}, Case{"new.txt/", std::nullopt}}) {
    EXPECT_EQ(cache->usable_digest(c.path), c.digest) << c.path;
  }
  EXPECT_EQ(cache->current("a.txt"), std::nullopt) << "its stamp went with the entry";
  cache->save(counting);
  EXPECT_EQ(counting.saves, 1) << "nothing to write after letting the entries go";
  EXPECT_EQ(utils::testing::read_text(f.file), saved);
  cache->load(platform::system_file_system());
  EXPECT_EQ(cache->usable_digest("a.txt"), std::nullopt) << "a load starts over";
  EXPECT_EQ(cache->lookup("new.txt", {5, kT, 11, kT}), digest_of(4));
  EXPECT_EQ(cache->lookup("sub/b.txt", {7, kT, 9, kT}), digest_of(2));
}

// Paths that sort next to each other, remembered in no order, each come back with their own
// entry after a load and after the entries give way to the kept digests.
TEST(FileHashCache, ManyNeighbouringPathsKeepTheirOwnEntries) {
  const std::vector<std::string> paths = {"b", "a/b", "a", "a.b", "ab", "a/b/c", "B", "a b", "é.txt", "a/"};
  auto stamp_of = [](std::size_t i) { return platform::FileStamp{i + 1, kT, 100 + i, kT}; };
  CacheFixture f;
  {
    FileHashCache cache(f.file, f.root);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      cache.remember(paths[i], {stamp_of(i), kT + 10 * kSecond, digest_of(static_cast<std::uint8_t>(i + 1))});
    }
    cache.save(platform::system_file_system());
  }
  auto cache = f.loaded();
  // Looked up in reverse; one is left unseen and one has changed.
  for (std::size_t i = paths.size(); i-- > 1;) {
    const platform::FileStamp now = i == 3 ? platform::FileStamp{999, kT, 1, kT} : stamp_of(i);
    const std::optional<ContentDigest> expected =
        i == 3 ? std::nullopt : std::optional(digest_of(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(cache->lookup(paths[i], now), expected) << paths[i];
  }
  EXPECT_EQ(cache->lookup("a.", stamp_of(0)), std::nullopt);
  cache->remember("a.c", {stamp_of(20), kT + 10 * kSecond, digest_of(50)});
  cache->keep_only_usable_digests();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::optional<ContentDigest> expected =
        i == 0 || i == 3 ? std::nullopt : std::optional(digest_of(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(cache->usable_digest(paths[i]), expected) << paths[i];
  }
  EXPECT_EQ(cache->usable_digest("a.c"), digest_of(50));
  EXPECT_EQ(cache->usable_digest("a.d"), std::nullopt);
}

TEST(FileHashCache, AFileThatCannotBeTrustedIsThrownAwayWhole) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    fs::path root = "/home/user/folder";
  };
  const Case cases[] = {
      {"cut short", [](std::string& b) { b.pop_back(); }},
      {"one byte changed", [](std::string& b) { b[b.size() / 2] ^= 0x01; }},
      {"longer", [](std::string& b) { b += '\0'; }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"not a cache at all", [](std::string& b) { b = "{\"files\": {}}"; }},
      {"made for another folder", [](std::string&) {}, "/home/other/folder"},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    f.save_two();
    std::ifstream in(f.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    c.damage(bytes);
    std::ofstream(f.file, std::ios::binary | std::ios::trunc) << bytes;

    FileHashCache cache(f.file, c.root);
    cache.load(platform::system_file_system());
    EXPECT_EQ(cache.lookup("a.txt", kStamp), std::nullopt) << c.what;
    EXPECT_EQ(cache.lookup("sub/b.txt", {7, kT, 9, kT}), std::nullopt) << c.what;
    // The next save replaces it with a sound file.
    cache.remember("a.txt", {kStamp, kT + 10 * kSecond, digest_of(4)});
    cache.save(platform::system_file_system());
    FileHashCache again(f.file, c.root);
    again.load(platform::system_file_system());
    EXPECT_EQ(again.lookup("a.txt", kStamp), digest_of(4)) << c.what;
  }
}

TEST(FileHashCache, AMissingFileOrStateFolderIsNoError) {
  TempFolder state;
  FileHashCache cache(state / "missing/hashes.bin", "/r");
  cache.load(platform::system_file_system());
  EXPECT_EQ(cache.lookup("a.txt", kStamp), std::nullopt);
  cache.remember("a.txt", {kStamp, kT + 10 * kSecond, digest_of(1)});
  cache.save(platform::system_file_system());  // the folder is not there: nothing written
  EXPECT_FALSE(fs::exists(state / "missing"));
}

// Files hashed after the listing's digests were kept join the file's own entries at the next
// save, which reads the file again for them; a remembered file replaces its old entry.
TEST(FileHashCache, EntriesRememberedAfterKeepingTheDigestsJoinTheFilesOwn) {
  CacheFixture f;
  f.save_two();
  CountingSaves counting;
  auto cache = f.loaded(counting);
  EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
  EXPECT_EQ(cache->lookup("sub/b.txt", {8, kT, 9, kT}), std::nullopt);  // changed since its hash
  cache->save(counting);
  EXPECT_EQ(counting.saves, 0) << "every entry seen, none changed";
  cache->keep_only_usable_digests();
  EXPECT_EQ(cache->usable("a.txt")->size, 100u);
  EXPECT_EQ(cache->usable("sub/b.txt"), std::nullopt);

  cache->remember("sub/b.txt", {{8, kT, 9, kT}, kT + 10 * kSecond, digest_of(5)});
  cache->remember("new.txt", {{5, kT, 11, kT}, kT + 10 * kSecond, digest_of(4)});
  cache->remember("a.txt", {{3, kT, 42, kT}, kT + 10 * kSecond, digest_of(6)});
  EXPECT_EQ(cache->usable_digest("a.txt"), digest_of(6)) << "the remembered entry, not the kept one";
  cache->save(counting);
  EXPECT_EQ(counting.saves, 1);
  cache->keep_only_usable_digests();
  struct Case {
    const char* path;
    std::optional<ContentDigest> digest;
    std::uint64_t size;
  };
  for (const Case& c : {Case{"a.txt", digest_of(6), 3}, Case{"new.txt", digest_of(4), 5},
                        Case{"sub/b.txt", digest_of(5), 8}, Case{"sub", std::nullopt, 0}}) {
    const auto found = cache->usable(c.path);
    EXPECT_EQ(found ? std::optional(found->digest) : std::nullopt, c.digest) << c.path;
    if (found) {
      EXPECT_EQ(found->size, c.size) << c.path;
    }
  }
  cache->save(counting);
  EXPECT_EQ(counting.saves, 1) << "nothing new since";

  auto again = f.loaded();
  EXPECT_EQ(again->lookup("a.txt", {3, kT, 42, kT}), digest_of(6));
  EXPECT_EQ(again->lookup("a.txt", kStamp), std::nullopt) << "the old entry is gone";
  EXPECT_EQ(again->lookup("sub/b.txt", {8, kT, 9, kT}), digest_of(5));
  EXPECT_EQ(again->lookup("new.txt", {5, kT, 11, kT}), digest_of(4));
}

// The listing leaves out the paths the cache loaded: the cache gives back those it was asked
// about, usable or not, in byte order among the listing's own, and never one it was not asked
// about (a file no longer in the folder).
TEST(FileHashCache, GivesBackTheLoadedPathsLookedUpAmongTheOthers) {
  struct Case {
    const char* what;
    bool look_up_b;
    std::vector<std::string> paths;
  };
  for (const Case& c : {Case{"both looked up, one changed", true, {"A.txt", "a.txt", "b.txt", "sub/b.txt", "z.txt"}},
                        Case{"one not looked up", false, {"A.txt", "a.txt", "b.txt", "z.txt"}}}) {
    CacheFixture f;
    f.save_two();
    auto cache = f.loaded();
    EXPECT_TRUE(cache->look_up_listed("a.txt", kStamp)) << c.what;
    if (c.look_up_b) {
      EXPECT_TRUE(cache->look_up_listed("sub/b.txt", {8, kT, 9, kT})) << c.what;
    }
    EXPECT_FALSE(cache->look_up_listed("b.txt", kStamp)) << c.what;
    EXPECT_EQ(cache->keep_only_usable_digests({"z.txt", "b.txt", "A.txt"}).rest(), c.paths) << c.what;
    EXPECT_EQ(cache->usable_digest("a.txt"), digest_of(1)) << c.what;
    EXPECT_EQ(cache->usable_digest("sub/b.txt"), std::nullopt) << c.what;
    // Once only digests are kept, no lookup tells a loaded entry apart: all are the listing's.
    EXPECT_FALSE(cache->look_up_listed("a.txt", kStamp)) << c.what;
    EXPECT_EQ(cache->keep_only_usable_digests({"q.txt", "a.txt"}).rest(), (std::vector<std::string>{"a.txt", "q.txt"}))
        << c.what;
  }
}

// The kept paths are read from the cache as the round reads the listing, while it hashes and
// remembers the files the cache could not tell; reading them once the cache changed is a fault.
TEST(FileHashCache, TheGivenBackPathsAreReadWhileNewFilesAreRemembered) {
  CacheFixture f;
  f.save_two();
  auto cache = f.loaded();
  EXPECT_TRUE(cache->look_up_listed("a.txt", kStamp));
  EXPECT_TRUE(cache->look_up_listed("sub/b.txt", {7, kT, 9, kT}));
  const std::string long_name = "a folder whose name is longer than a short string/new.txt";
  sync::ScannedPaths paths = cache->keep_only_usable_digests({"z.txt", long_name, "b.txt"});
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths.bytes(), 5 + long_name.size() + 5 + 9 + 5);
  std::vector<std::string> read;
  for (std::string_view path : paths) {
    read.emplace_back(path);
    if (path == "b.txt" || path == long_name) cache->remember(std::string(path), {kStamp, kT + kSecond, digest_of(7)});
  }
  EXPECT_EQ(read, (std::vector<std::string>{"a folder whose name is longer than a short string/new.txt", "a.txt",
                                            "b.txt", "sub/b.txt", "z.txt"}));
  cache->keep_only_usable_digests();
  EXPECT_EQ(cache->usable_digest("b.txt"), digest_of(7));
  EXPECT_EQ(cache->usable_digest("sub/b.txt"), digest_of(2));

  cache->save(platform::system_file_system());
  cache->load(platform::system_file_system());
  EXPECT_TRUE(cache->look_up_listed("a.txt", kStamp));
  sync::ScannedPaths stale = cache->keep_only_usable_digests({"c.txt"});
  EXPECT_EQ(stale.next(), "a.txt");
  cache->load(platform::system_file_system());
  EXPECT_DEATH(stale.next(), "");
}

// The file read again may have gone or been damaged meanwhile: what was remembered is still
// saved, alone.
TEST(FileHashCache, RememberedEntriesAreSavedWhenTheFileWentAfterTheLoad) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"damaged", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "x"; }},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    f.save_two();
    auto cache = f.loaded();
    EXPECT_EQ(cache->lookup("a.txt", kStamp), digest_of(1));
    cache->keep_only_usable_digests();
    c.spoil(f.file);
    cache->remember("new.txt", {{5, kT, 11, kT}, kT + 10 * kSecond, digest_of(4)});
    cache->save(platform::system_file_system());
    auto again = f.loaded();
    EXPECT_EQ(again->lookup("new.txt", {5, kT, 11, kT}), digest_of(4)) << c.what;
    EXPECT_EQ(again->lookup("a.txt", kStamp), std::nullopt) << c.what;
  }
}

// A file of many entries is read in pieces that end inside entries; written in no order and
// with a path given twice, it loads in byte order with the later entry of the path.
TEST(FileHashCache, ALargeFileInAnyOrderLoadsEveryEntryOnce) {
  CacheFixture f;
  std::vector<RawEntry> entries;
  auto entry_of = [](std::size_t i, std::uint8_t fill) {
    return CachedHash{{i, kT, 1000 + i, kT}, kT + 10 * kSecond, digest_of(fill)};
  };
  constexpr std::size_t kCount = 3000;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Scattered order, paths of varied length.
    const std::size_t n = (i * 7919) % kCount;
    entries.push_back({"dir" + std::to_string(n % 13) + "/" + std::string(n % 40, 'p') + std::to_string(n),
                       entry_of(n, static_cast<std::uint8_t>(n))});
  }
  entries.push_back({entries[5].path, entry_of(99999, 0xee)});  // the later entry counts
  std::ofstream(f.file, std::ios::binary) << raw_cache_file(f.root.string(), entries.size(), entries);
  ASSERT_GT(fs::file_size(f.file), 3u * 65536) << "several pieces";
  auto cache = f.loaded();
  for (std::size_t i = 0; i < kCount; ++i) {
    const RawEntry& e = entries[i];
    const bool replaced = i == 5;
    const platform::FileStamp stamp = replaced ? platform::FileStamp{99999, kT, 100999, kT} : e.entry.stamp;
    const ContentDigest digest = replaced ? digest_of(0xee) : e.entry.digest;
    ASSERT_EQ(cache->lookup(e.path, stamp), digest) << e.path;
  }
  EXPECT_EQ(cache->lookup(entries[5].path, entries[5].entry.stamp), std::nullopt);
  EXPECT_EQ(cache->lookup("dir1", kStamp), std::nullopt);
}

// Damage the checksum cannot show, because it was written over the damaged bytes.
TEST(FileHashCache, EntriesThatDoNotMatchTheirCountAreThrownAwayWhole) {
  const std::vector<RawEntry> two = {{"a.txt", {kStamp, kT + 10 * kSecond, digest_of(1)}},
                                     {"b.txt", {kStamp, kT + 10 * kSecond, digest_of(2)}}};
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  };
  const std::string root = "/home/user/folder";
  const Case cases[] = {
      {"as written", raw_cache_file(root, 2, two), true},
      {"none", raw_cache_file(root, 0, {}), false},
      {"count says more", raw_cache_file(root, 3, two), false},
      {"count says fewer", raw_cache_file(root, 1, two), false},
      {"count but no entries", raw_cache_file(root, 1, {}), false},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    std::ofstream(f.file, std::ios::binary) << c.bytes;
    auto cache = f.loaded();
    const auto expected = c.kept ? std::optional(digest_of(1)) : std::nullopt;
    EXPECT_EQ(cache->lookup("a.txt", kStamp), expected) << c.what;
  }
}

}  // namespace
}  // namespace drel::sync_service
