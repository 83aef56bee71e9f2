/*
 * Pins the JSON form of the usage report and the behaviour of its file cache. Reports are written
 * to text, compared with the exact expected string and read back as equal values. Bad texts are
 * checked by the start of the error they give. The file test works in a folder of its own and goes
 * from no file, through a good one, to contents that cannot be loaded.
 */
#include "sync/local/usage_cache.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; `path`
    // copies the result before `pattern` goes away.
    std::string pattern = (fs::temp_directory_path() / "usage-cache-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string text_of(const Usage& usage) { return utils::json::dump_compact(usage_to_json(usage)); }

TEST(UsageJson, LeavesOutAbsentPartsAndWritesNullsInsideProvider) {
  Usage bare{.computed_at = 7, .total = 3, .blobs = 1, .other = 2};
  EXPECT_EQ(text_of(bare), R"({"computed_at":7,"total":3,"blobs":1,"devices":[],"other":2})");

  Usage full = bare;
  // A zero that is set is still written, while an unset value drops the key, as the bare report
  // above shows.
  full.blobs_unreferenced = 0;
  full.devices = {{"pc-1", 10, 20}};
  full.resources = sync::ResourceUsage{1, 2, 3};
  // Only `used` is set: inside the provider the two empty values are written as null instead of
  // being left out.
  full.provider = ProviderUsage{.used = 5};
  EXPECT_EQ(text_of(full),
            R"({"computed_at":7,"total":3,"blobs":1,"blobs_unreferenced":0,"devices":[{"id":"pc-1","learned":10,)"
            R"("stats":20}],"other":2,"resources":{"themes":1,"extensions":2,"schemas":3},)"
            R"("provider":{"used":5,"available":null,"quota":null}})");
  auto back = parse_usage(utils::json::parse_strict(text_of(full)).value());
  ASSERT_HAS_VALUE(back);
  EXPECT_EQ(*back, full);
}

TEST(UsageJson, CachedKeepsLineFeedsOfTheLibraryAsEscapes) {
  Cached cached{"webdav\nhttps://h\nu\nQUJD", Usage{.computed_at = 1}};
  std::string text = cached_to_text(cached);
  // In the raw string each \n is a backslash and an n, so this fails if a real line feed gets into
  // the text. The expected beginning is 40 characters long.
  EXPECT_EQ(text.substr(0, 40), R"({"library":"webdav\nhttps://h\nu\nQUJD",)");
  EXPECT_EQ(parse_cached(text).value(), cached);
}

TEST(UsageJson, ReaderFillsEmptyValuesAndRefusesBadContent) {
  auto empty = parse_cached(R"({"usage":{},"library":"L","extra":[1]})");
  ASSERT_HAS_VALUE(empty);
  EXPECT_EQ(*empty, (Cached{"L", Usage{}}));

  auto nulls = parse_cached(R"({"library":"L","usage":{"blobs_unreferenced":null,"provider":{"quota":null}}})");
  ASSERT_HAS_VALUE(nulls);
  // A provider object holding only a null quota is a present provider with default values, not an
  // absent one.
  EXPECT_EQ(nulls->usage.provider, ProviderUsage{});

  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"usage":{}})", "missing field `library`"},
           {R"({"library":"L"})", "missing field `usage`"},
           {R"({"library":"L","usage":{"total":1,"total":2}})", "duplicate field `total`"},
           {R"({"library":"L","usage":{"total":-1}})", "invalid type: integer, expected u64"},
           {R"({"library":"L","usage":{"devices":null}})", "invalid type: null, expected a sequence"},
           {R"({"library":"L","usage":{"total":null}})", "invalid type: null, expected u64"},
       }) {
    auto parsed = parse_cached(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(UsageCacheFile, WritesWholeAndLoadsBackWhateverLibraryItNames) {
  TempDir dir;
  EXPECT_FALSE(load_usage_cache(dir.path));
  Cached cached{"s3\nhttp://e\nb\nk\n\nQUJD", Usage{.computed_at = 9, .total = 4}};
  // The "state" folder does not exist yet, so the write has to create it.
  ASSERT_HAS_VALUE(write_usage_cache(dir.path / "state", cached));
  EXPECT_EQ(load_usage_cache(dir.path / "state"), cached);
  EXPECT_FALSE(fs::exists(dir.path / "state" / "usage.tmp"));

  // A report without its library, a byte order mark before the object and an empty file each load
  // as no cache.
  for (std::string bad : {std::string("{\"usage\":{}}"), std::string("\xEF\xBB\xBF{}"), std::string()}) {
    std::ofstream(dir.path / "state" / "usage.json", std::ios::trunc) << bad;
    EXPECT_FALSE(load_usage_cache(dir.path / "state")) << bad;
  }
  fs::remove(dir.path / "state" / "usage.json");
  // A folder under the file's name also counts as no cache.
  fs::create_directory(dir.path / "state" / "usage.json");
  EXPECT_FALSE(load_usage_cache(dir.path / "state"));
}

}  // namespace
}  // namespace drel::sync_service
