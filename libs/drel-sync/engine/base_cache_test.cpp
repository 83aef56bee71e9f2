#include "drel-sync/engine/base_cache.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "backends/memory_base_cache_folder.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using test::MemoryBaseCacheFolder;

const std::string kKeptDict = "data/u.dict.yaml";
const std::string kKeptToml = "settings/user.toml";

ContentHash kept_hash_of(const std::string& text) { return ContentHash::of(utils::as_bytes(text)); }

std::optional<std::string> kept_text(BaseCache& cache, const std::string& text) {
  auto bytes = cache.find(kept_hash_of(text));
  if (!bytes) return std::nullopt;
  return std::string(utils::as_text(*bytes));
}

std::string kept_version(const std::string& key, int n) { return key + " v" + std::to_string(n) + "\n"; }

FileMap saved_map_with(const std::string& key, const std::string& text, bool deleted = false) {
  FileMap files;
  files[key] = Entry{deleted ? ContentHash() : kept_hash_of(text), std::nullopt, deleted, false, 1, "pc-a", {}};
  return files;
}

TEST(BaseCacheTest, KeepsMergeableContentsAcrossRestartsOnly) {
  MemoryBaseCacheFolder folder;
  {
    BaseCache cache(folder);
    cache.keep(kKeptDict, utils::as_bytes(std::string("rows")));
    cache.keep(kKeptToml, utils::as_bytes(std::string("a = 1")));
    cache.keep("notes/t.txt", utils::as_bytes(std::string("plain text")));
  }
  BaseCache reopened(folder);
  EXPECT_EQ(kept_text(reopened, "rows"), "rows");
  EXPECT_EQ(kept_text(reopened, "a = 1"), "a = 1");
  // Plain files are never merged three-way: nothing of theirs is kept.
  EXPECT_FALSE(kept_text(reopened, "plain text"));
  EXPECT_EQ(folder.files().size(), 3u);  // the list and two contents
}

// Whatever happened to the folder, a content that does not match its hash is no base.
TEST(BaseCacheTest, DamagedOrMissingFilesAreNoBase) {
  struct Case {
    const char* what;
    void (*spoil)(MemoryBaseCacheFolder&, const std::string& name);
  };
  const Case cases[] = {
      {"content changed", [](MemoryBaseCacheFolder& f, const std::string& name) { f.files()[name].push_back('!'); }},
      {"content cut", [](MemoryBaseCacheFolder& f, const std::string& name) { f.files()[name].resize(2); }},
      {"content gone", [](MemoryBaseCacheFolder& f, const std::string& name) { f.files().erase(name); }},
      {"list garbled",
       [](MemoryBaseCacheFolder& f, const std::string& name) {
         f.files()[name].clear();
         f.files()[std::string(kBaseCacheIndexName)] = utils::to_bytes("zz\n\n \nnot a hash x\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBaseCacheFolder folder;
    BaseCache(folder).keep(kKeptDict, utils::as_bytes(std::string("rows v1")));
    c.spoil(folder, kept_hash_of("rows v1").text());
    BaseCache cache(folder);
    EXPECT_FALSE(kept_text(cache, "rows v1"));
    // The cache goes on working: a later content is kept and found.
    cache.keep(kKeptDict, utils::as_bytes(std::string("rows v2")));
    cache.prune(saved_map_with(kKeptDict, "rows v2"));
    BaseCache reopened(folder);
    EXPECT_EQ(kept_text(reopened, "rows v2"), "rows v2");
  }
}

TEST(BaseCacheTest, FailedWritesOnlyLeaveNoBase) {
  MemoryBaseCacheFolder folder;
  folder.fail_writes("disk full");
  BaseCache cache(folder);
  cache.keep(kKeptDict, utils::as_bytes(std::string("rows")));
  cache.prune(saved_map_with(kKeptDict, "rows"));
  EXPECT_FALSE(kept_text(cache, "rows"));
  folder.fail_writes(std::nullopt);
  BaseCache later(folder);
  later.keep(kKeptDict, utils::as_bytes(std::string("rows")));
  EXPECT_EQ(kept_text(later, "rows"), "rows");
}

// Per key the newest few stay (more of a settings file, which is small), and whatever the
// saved state names however old; the rest goes, files and list lines alike, so the folder
// stays bounded over many rounds.
TEST(BaseCacheTest, PruneKeepsTheSavedVersionsAndTheNewestFewPerKey) {
  MemoryBaseCacheFolder folder;
  BaseCache cache(folder);
  const std::size_t dict_kept = bases_kept_of(kKeptDict);
  const std::size_t toml_kept = bases_kept_of(kKeptToml);
  ASSERT_LT(dict_kept, toml_kept);
  const int many = static_cast<int>(toml_kept) + 4;
  for (int n = 0; n < many; ++n) {
    cache.keep(kKeptDict, utils::as_bytes(kept_version(kKeptDict, n)));
    cache.keep(kKeptToml, utils::as_bytes(kept_version(kKeptToml, n)));
  }
  // The saved state names the dictionary's first version and the settings file's deletion.
  FileMap saved = saved_map_with(kKeptDict, kept_version(kKeptDict, 0));
  saved[kKeptToml] = Entry{ContentHash(), kept_hash_of(kept_version(kKeptToml, 0)), true, false, 2, "pc-a", {}};
  for (int pass = 0; pass < 2; ++pass) {
    BaseCache again(folder);
    again.prune(saved);
  }
  BaseCache reopened(folder);
  for (int n = 0; n < many; ++n) {
    bool newest_dict = n >= many - static_cast<int>(dict_kept);
    bool newest_toml = n >= many - static_cast<int>(toml_kept);
    EXPECT_EQ(kept_text(reopened, kept_version(kKeptDict, n)).has_value(), newest_dict || n == 0) << n;
    EXPECT_EQ(kept_text(reopened, kept_version(kKeptToml, n)).has_value(), newest_toml) << n;
  }
  EXPECT_EQ(folder.files().size(), 1 + dict_kept + 1 + toml_kept);
}

// A content shared by two keys stays while either keeps it; one seen again counts as new.
TEST(BaseCacheTest, PruneCountsAContentByItsNewestSighting) {
  MemoryBaseCacheFolder folder;
  BaseCache cache(folder);
  cache.keep(kKeptDict, utils::as_bytes(std::string("shared")));
  cache.keep(kKeptDict, utils::as_bytes(std::string("again")));
  for (int n = 0; n < static_cast<int>(kBasesKeptPerKey); ++n)
    cache.keep(kKeptDict, utils::as_bytes(kept_version(kKeptDict, n)));
  cache.keep("other.dict.yaml", utils::as_bytes(std::string("shared")));
  cache.keep(kKeptDict, utils::as_bytes(std::string("again")));
  cache.prune({});
  EXPECT_EQ(kept_text(cache, "shared"), "shared");
  EXPECT_EQ(kept_text(cache, "again"), "again");
  EXPECT_FALSE(kept_text(cache, kept_version(kKeptDict, 0)));
}

TEST(FileBaseCacheFolderTest, ReadsWritesAndRemovesFilesOfItsFolder) {
  utils::testing::TempFolder temp;
  FileBaseCacheFolder folder(temp / "state/bases");
  auto missing = folder.read("nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(folder.remove("nothing"));
  ASSERT_TRUE(folder.write("one", utils::as_bytes(std::string("1"))));
  auto read = folder.read("one");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(utils::as_text(**read), "1");
  ASSERT_TRUE(folder.remove("one"));
  EXPECT_FALSE(std::filesystem::exists(temp / "state/bases/one"));

  BaseCache cache(folder);
  cache.keep(kKeptDict, utils::as_bytes(std::string("rows")));
  std::filesystem::path content = temp / ("state/bases/" + kept_hash_of("rows").text());
  EXPECT_TRUE(std::filesystem::exists(content));
  std::ofstream(content, std::ios::binary | std::ios::trunc) << "rowz";
  EXPECT_FALSE(kept_text(cache, "rows"));
  // A folder standing where a content should be is no base either.
  std::filesystem::remove(content);
  std::filesystem::create_directory(content);
  EXPECT_FALSE(kept_text(cache, "rows"));
}

}  // namespace
}  // namespace drel::sync
