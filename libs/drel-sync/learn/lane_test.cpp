/*
 * Runs the lane operations against an in-memory store and checks the raw keys, bytes and operation
 * log they leave. A publish puts file contents as sealed objects under obj/, named from the key
 * and the content hash, and then a sealed index for the new generation; the index returned by one
 * publish can serve as the prior of the next. Where a publish would not produce the wanted state,
 * the tests plant objects with poke.
 */
#include "drel-sync/learn/lane.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/remote/levels.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;
using test::StorageOp;

// One repeated byte is enough to tell keys apart: fill 7 seals the store's objects, fill 8 serves
// as the wrong key.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SecretKey(bytes);
}

const SecretKey kKey = key_of(7);
// A publish records this value as the owner of the index, and later publishes without a prior are
// judged against it.
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

std::map<std::string, utils::Bytes> files(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::map<std::string, utils::Bytes> out;
  for (const auto& [name, text] : entries) out[name] = utils::to_bytes(text);
  return out;
}

// Reads the store's raw keys instead of going through the listing code under test. The sort makes
// the order numeric, since as strings index.10 would come before index.9.
std::vector<std::uint64_t> listed_gens(MemoryBackend& store, std::string_view device) {
  std::vector<std::uint64_t> gens;
  for (const std::string& key : store.keys()) {
    if (auto parsed = split_learn_key(key); parsed && parsed->device == device) gens.push_back(parsed->gen);
  }
  std::sort(gens.begin(), gens.end());
  return gens;
}

// A missing or unreadable index is recorded as a failure, and an empty Index is returned so that
// the calling test runs on instead of dereferencing nothing.
Index stored_index(MemoryBackend& store, std::string_view device, std::uint64_t gen) {
  auto bytes = store.peek(learn_index_key(device, gen));
  EXPECT_TRUE(bytes);
  auto index = read_learn_index(kKey, device, gen, bytes.value_or(utils::Bytes{}));
  EXPECT_TRUE(index) << (index ? "" : index.error());
  return index.value_or(Index{});
}

std::string error_text(const SyncError& error) {
  return error.kind == SyncError::Kind::Local ? error.text : log_text(error);
}

TEST(Lane, FirstPublishOfNothingIsGenerationOne) {
  MemoryBackend store;
  auto index = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, {}, {});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->gen, 1u);
  EXPECT_TRUE(index->objects.empty());
  EXPECT_EQ(stored_index(store, "pc-1", 1), *index);
  // Indexes are never deflated.
  EXPECT_EQ(store.peek(learn_index_key("pc-1", 1))->at(0), kFormatPlain);
}

TEST(Lane, StoredObjectsOpenWithTheStorePrimitivesAndHoldNothingReadable) {
  MemoryBackend store;
  const std::string base = "#drel-learn 1 freq epoch=0\n+\tnihao\t你好\t0\t3\t17\n";
  auto index = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt,
                                  files({{"pinyin/freq.base", base}, {"stats/2024-05.toml", "chars = 1200\n"}}), {});
  ASSERT_TRUE(index);
  // The index maps a file name to the hash of its plain content, while the stored key uses a name
  // derived from that hash and the secret key. A reader needs both to find the object and check
  // it.
  const std::string hash = utils::sha256_hex(utils::as_bytes(base));
  EXPECT_EQ(index->objects.at("pinyin/freq.base"), hash);
  EXPECT_EQ(index->owner, kNonce);
  const std::string name = object_name(kKey, hash);
  auto sealed = store.peek(learn_object_key("pc-1", name));
  ASSERT_TRUE(sealed);
  // The content is deflated before it is sealed and the seal's own deflate stays off, so the
  // format byte says plain even here. fetch_learn_object inflates after opening.
  EXPECT_EQ(sealed->at(0), kFormatPlain);
  auto fetched = fetch_learn_object(kKey, name, hash, *sealed);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(utils::as_text(*fetched), base);
  // Covers the index as well as the file objects, and keys as well as bytes: neither file
  // contents, file names nor the owner nonce may show.
  for (const auto& [key, object] : store.objects()) {
    const std::string_view bytes = utils::as_text(object.bytes);
    const std::vector<std::string_view> words = {"你好", "nihao", "drel-learn", "pinyin", "chars", "objects", kNonce};
    for (std::string_view word : words) {
      EXPECT_EQ(bytes.find(word), std::string_view::npos) << key << " holds " << word;
      EXPECT_EQ(key.find(word), std::string::npos) << key;
    }
  }
}

TEST(Lane, GenerationsKeptAndUnchangedFilesNotUploadedAgain) {
  MemoryBackend store;
  std::optional<Index> prior;
  auto lane = files({{"a.base", "one"}, {"b.base", "two"}});
  for (std::uint64_t gen = 1; gen <= 4; ++gen) {
    store.clear_log();
    auto index = publish_lane_index(store, kKey, "pc-1", kNonce, prior, lane, {});
    ASSERT_TRUE(index);
    EXPECT_EQ(index->gen, gen);
    const std::vector<std::uint64_t> expected_gens =
        gen == 1 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{gen - 1, gen};
    EXPECT_EQ(listed_gens(store, "pc-1"), expected_gens);
    // The first publish stores both files; later ones only the index (and, at 3, the changed file).
    const std::size_t expected_object_puts = gen == 1 ? 2 : gen == 3 ? 1 : 0;
    EXPECT_EQ(store.count(StorageOp::Put, lane_prefix("pc-1") + "obj/"), expected_object_puts) << gen;
    EXPECT_EQ(store.count(StorageOp::Put, lane_prefix("pc-1") + "index."), 1u);
    // Handing the returned index on as prior is what lets the next publish skip unchanged files.
    // b.base changes after generation 2 is out, so generation 3 puts one object and generation 4
    // none.
    prior = *index;
    if (gen == 2) lane["b.base"] = utils::to_bytes("two, changed");
  }
}

TEST(Lane, OlderGenerationsTwoBelowAreDeleted) {
  MemoryBackend store;
  // Successive publishes leave two generations, so three are planted here. They carry kNonce as
  // owner, or the publish without a prior would be refused. The next generation is 4 + 1 = 5, and
  // those up to 5 - 2 = 3 go.
  for (std::uint64_t gen : {2, 3, 4}) {
    Index index{gen, {}, std::string(kNonce)};
    // The associated data names the device and the generation, so an index opens only when sealed
    // for the key it is stored under.
    store.poke(learn_index_key("pc-1", gen),
               seal_object(kKey, learn_index_aad("pc-1", gen), utils::as_bytes(index_to_compact_json(index)), false));
  }
  auto index = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, {}, {});
  ASSERT_TRUE(index) << error_text(index.error());
  EXPECT_EQ(index->gen, 5u);
  EXPECT_EQ(listed_gens(store, "pc-1"), (std::vector<std::uint64_t>{4, 5}));
}

TEST(Lane, IdenticalFilesUploadedOnce) {
  MemoryBackend store;
  auto index = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt,
                                  files({{"x.base", "same"}, {"y.base", "same"}}), {});
  ASSERT_TRUE(index);
  // Equal content gives an equal hash and so the same object name; both index entries point to one
  // stored object.
  EXPECT_EQ(index->objects.at("x.base"), index->objects.at("y.base"));
  EXPECT_EQ(store.count(StorageOp::Put, lane_prefix("pc-1") + "obj/"), 1u);
}

TEST(Lane, OwnershipByNonce) {
  MemoryBackend store;
  auto first = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"a.base", "one"}}), {});
  ASSERT_TRUE(first);
  const std::string refused = "设备号 pc-1 在学习通道下已有别处的数据，不能从头发布";

  // A second installation under the same id (another nonce, or none yet) is refused.
  for (std::string_view nonce : {std::string_view("ffffffffffffffffffffffffffffffff"), std::string_view()}) {
    store.clear_log();
    auto other = publish_lane_index(store, kKey, "pc-1", nonce, std::nullopt, files({{"a.base", "mine"}}), {});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), SyncError::local(refused));
    // The refusal comes before the first write, so the other installation's lane is left
    // untouched.
    EXPECT_EQ(store.count(StorageOp::Put), 0u);
  }
  // The owner continues its lane without a prior index and reuses the unchanged object.
  store.clear_log();
  // Without a prior, the newest stored index takes its place once its owner matches: the
  // generation goes on from 1 to 2 and the object it names is not put again.
  auto again = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"a.base", "one"}}), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gen, 2u);
  EXPECT_EQ(store.count(StorageOp::Put, lane_prefix("pc-1") + "obj/"), 0u);

  // A newest index that does not open refuses too.
  store.poke(learn_index_key("pc-1", 3), utils::to_bytes("garbage that is long enough to look like a sealed object"));
  // The right nonce does not help here, because the owner cannot be read from an index that does
  // not open.
  auto damaged = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, {}, {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), SyncError::local(refused));
}

TEST(Lane, UnlistedPriorUploadsEverythingAndDropsKeptEntries) {
  MemoryBackend store;
  auto first = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt,
                                  files({{"a.base", "one"}, {"stats/2024-01.toml", "m"}}), {});
  ASSERT_TRUE(first);
  Index prior = *first;
  prior.gen = 9;  // the state remembers a generation the store no longer lists
  const std::map<std::string, std::string> kept = {{"stats/2024-01.toml", first->objects.at("stats/2024-01.toml")}};
  store.clear_log();
  auto next = publish_lane_index(store, kKey, "pc-1", kNonce, prior, files({{"a.base", "one"}}), kept);
  ASSERT_TRUE(next);
  // The new generation is one past the remembered 9, not one past the listed 1, so numbers do not
  // run backwards.
  EXPECT_EQ(next->gen, 10u);
  // a.base is unchanged but goes up again: an index the store no longer lists does not show that
  // its objects are still there. The kept entry has a hash and no bytes to upload, so it is
  // dropped.
  EXPECT_EQ(store.count(StorageOp::Put, lane_prefix("pc-1") + "obj/"), 1u);
  EXPECT_FALSE(next->objects.contains("stats/2024-01.toml"));
}

TEST(Lane, KeptEntriesStayOnlyWhenThePriorHoldsThem) {
  MemoryBackend store;
  auto first = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt,
                                  files({{"stats/2024-01.toml", "m"}, {"g.delta", "d"}}), {});
  ASSERT_TRUE(first);
  const std::string month = first->objects.at("stats/2024-01.toml");
  // January is in the prior index and stays. February is not, and is dropped even though its hash
  // is one the prior holds. g.delta is neither among the files nor kept, so it leaves the index.
  auto next = publish_lane_index(store, kKey, "pc-1", kNonce, *first, files({{"g.base", "b"}}),
                                 {{"stats/2024-01.toml", month}, {"stats/2024-02.toml", month}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->objects, (std::map<std::string, std::string>{{"g.base", utils::sha256_hex(utils::as_bytes("b"))},
                                                               {"stats/2024-01.toml", month}}));
}

TEST(Lane, BadDeviceIdsAndNamesTouchNothing) {
  MemoryBackend store;
  // The first id fails on length alone, with 25 lower-case letters; the others fail on an edge
  // hyphen, upper case, emptiness or path characters.
  for (std::string_view id : {"abcdefghijklmnopqrstuvwxy", "-pc", "pc-", "PC-1", "", "../x", "a/b"}) {
    const SyncError expected = SyncError::local("设备号不合法: " + std::string(id));
    EXPECT_EQ(publish_lane_index(store, kKey, id, kNonce, std::nullopt, {}, {}).error(), expected);
    EXPECT_EQ(delete_learn_lane(store, id).error(), expected);
    EXPECT_EQ(reclaim_lane_objects(store, kKey, id, {}, 1).error(), expected);
  }
  for (std::string_view name : {"a/../b", "a\\b", "a//b", "", "x\x01"}) {
    EXPECT_EQ(publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, {{std::string(name), {}}}, {}).error(),
              SyncError::local("对象名不合法: " + std::string(name)));
  }
  // An empty log shows that ids and names are checked before the first storage call, listings
  // included.
  EXPECT_TRUE(store.log().empty());
}

TEST(Lane, StorageErrorsEndThePublish) {
  MemoryBackend store;
  store.fail_next(StorageOp::Put, lane_prefix("pc-1") + "obj/", StorageError::transient("down"));
  auto failed = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"a.base", "x"}}), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncError::from(StorageError::transient("down")));
  // Objects go up before the index, so a failed upload leaves no index that names a missing
  // object.
  EXPECT_TRUE(listed_gens(store, "pc-1").empty());
}

// A raw deflate stream of `size` zero bytes, built in pieces.
utils::Bytes deflated_zeros(std::size_t size) {
  z_stream z{};
  // Negative window bits select raw deflate without a zlib header, the form fetch_learn_object
  // inflates.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> chunk(1 << 20, 0);
  utils::Bytes out;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  // Z_FINISH goes with the last chunk, once left reaches 0. A size of 0 still makes one pass with
  // empty input and so gives a valid empty stream; 65 MiB takes 65 passes of 1 MiB.
  do {
    const std::size_t take = std::min(left, chunk.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = chunk.data();
    z.avail_in = static_cast<uInt>(take);
    // A full output buffer means deflate may hold more, so it is called again on the same input
    // until some room is left over.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

TEST(Lane, FetchChecks) {
  const std::string text = "lane file";
  const std::string hash = utils::sha256_hex(utils::as_bytes(text));
  const std::string name = object_name(kKey, hash);
  // Seals with the right key and associated data, so a stream made here gets past the opening step
  // and fails, if at all, at inflating or hashing.
  auto sealed_stream = [&](const utils::Bytes& stream) {
    return seal_object(kKey, learn_object_aad(name), stream, false);
  };
  utils::Bytes good = sealed_stream(deflated_zeros(0));
  {
    MemoryBackend store;
    ASSERT_TRUE(publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"f", text}}), {}));
    good = *store.peek(learn_object_key("pc-1", name));
  }
  EXPECT_EQ(utils::as_text(*fetch_learn_object(kKey, name, hash, good)), text);
  // The correct hash less its last digit must fail too: a matching prefix is not enough.
  EXPECT_EQ(fetch_learn_object(kKey, name, hash.substr(0, 63), good), std::unexpected(std::string("内容哈希不符")));
  EXPECT_EQ(fetch_learn_object(kKey, name, std::string(64, '0'), good), std::unexpected(std::string("内容哈希不符")));
  EXPECT_EQ(fetch_learn_object(key_of(8), name, hash, good),
            std::unexpected(std::string("对象解密失败（损坏或被调换）")));
  // The object name is part of the associated data, so an object served under another name does
  // not open even with the right key.
  EXPECT_EQ(fetch_learn_object(kKey, "othername", hash, good),
            std::unexpected(std::string("对象解密失败（损坏或被调换）")));
  EXPECT_EQ(fetch_learn_object(kKey, name, hash, sealed_stream(utils::to_bytes("not a deflate stream"))),
            std::unexpected(std::string("解压失败")));
}

TEST(Lane, FetchInflatesBeyondTheSealLimitButStopsAt256MiB) {
  const std::string name = "n";
  // 65 MiB passes (more than a sealed object may inflate to by itself).
  utils::Bytes big(65u << 20, 0);
  const std::string hash = utils::sha256_hex(big);
  // clear keeps the capacity, so shrink_to_fit follows to ask for the 65 MiB back before the fetch
  // builds its own copy.
  big.clear();
  big.shrink_to_fit();
  auto fetched =
      fetch_learn_object(kKey, name, hash, seal_object(kKey, learn_object_aad(name), deflated_zeros(65u << 20), false));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->size(), 65u << 20);
  fetched->clear();
  fetched->shrink_to_fit();
  // The hash given is that of the 65 MiB content, yet the expected error is the inflate one: the
  // size limit stops the stream before any hash is compared.
  auto bomb = fetch_learn_object(
      kKey, name, hash, seal_object(kKey, learn_object_aad(name), deflated_zeros(kMaxLaneFileSize + 1), false));
  EXPECT_EQ(bomb, std::unexpected(std::string("解压失败")));
}

TEST(Lane, ReclaimByAge) {
  MemoryBackend store(1'000'000);
  auto index = publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"kept", "k"}}), {});
  ASSERT_TRUE(index);
  const std::string prefix = lane_prefix("pc-1") + "obj/";
  const std::uint64_t now = 2'000'000;
  // An object exactly as old as the grace period is reclaimed, and one a second younger stays.
  store.poke(prefix + "at-limit", utils::to_bytes("x"), now - kLaneObjectGraceSeconds);
  store.poke(prefix + "one-second-short", utils::to_bytes("x"), now - kLaneObjectGraceSeconds + 1);
  store.poke(prefix + "no-time", utils::to_bytes("x"));
  // Without a modification time the age is unknown, and the object is kept.
  store.set_modified(prefix + "no-time", std::nullopt);
  // A time before the epoch must count as very old; read as an unsigned number it would lie far in
  // the future and the object would stay.
  store.poke(prefix + "ancient", utils::to_bytes("x"), -5);
  const std::string referenced = learn_object_key("pc-1", object_name(kKey, index->objects.at("kept")));
  // Far older than the grace period, but named by the index passed in, which protects it at any
  // age. That leaves at-limit and ancient as the two reclaimed.
  store.set_modified(referenced, 1);
  std::vector<Index> indexes = {*index};
  auto reclaimed = reclaim_lane_objects(store, kKey, "pc-1", indexes, now);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, 2u);
  EXPECT_FALSE(store.peek(prefix + "at-limit"));
  EXPECT_FALSE(store.peek(prefix + "ancient"));
  EXPECT_TRUE(store.peek(prefix + "one-second-short"));
  EXPECT_TRUE(store.peek(prefix + "no-time"));
  EXPECT_TRUE(store.peek(referenced));
}

TEST(Lane, DeleteLaneAndTheFormatGate) {
  MemoryBackend store;
  EXPECT_EQ(delete_learn_lane(store, "pc-1"), 0u);
  ASSERT_TRUE(publish_lane_index(store, kKey, "pc-1", kNonce, std::nullopt, files({{"a", "1"}, {"b", "2"}}), {}));
  ASSERT_TRUE(publish_lane_index(store, kKey, "pc-2", kNonce, std::nullopt, files({{"a", "1"}}), {}));
  store.poke(meta_key(), utils::as_bytes(meta_to_json(Meta{kStoreFormat, "check", 1, 3})));
  auto refused = delete_learn_lane(store, "pc-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::message(std::string(kNewerWriteLevelText)));
  store.erase(meta_key());
  // The three are two objects and one index, which also shows that the refused attempt removed
  // nothing. pc-2 stored the same content under its own prefix and keeps its lane.
  EXPECT_EQ(delete_learn_lane(store, "pc-1"), 3u);
  EXPECT_TRUE(listed_gens(store, "pc-1").empty());
  EXPECT_EQ(listed_gens(store, "pc-2"), std::vector<std::uint64_t>{1});
}

TEST(Lane, HostileListingsAreSkipped) {
  MemoryBackend store;
  const std::string learn = learn_prefix();
  // Among these, 18446744073709551616 is 2^64, one more than a 64-bit generation can hold.
  for (std::string key :
       {learn + "pc-1/index.+5", learn + "pc-1/index.", learn + "pc-1/index.5a",
        learn + "pc-1/index.18446744073709551616", learn + "pc-1/index.7/x", learn + "PC/index.1", learn + "../index.1",
        learn + "pc-1/../index.9", learn + "pc-\x01/index.1", learn + "pc-2/obj/abc", learn + "-x-/index.2"}) {
    store.poke(key, utils::to_bytes("x"));
  }
  auto listed = list_lane_indexes(store, learn);
  ASSERT_TRUE(listed);
  // The sign in +5 is accepted when the number is read, and the entry carries the key as stored,
  // not one rebuilt from the generation.
  EXPECT_EQ(*listed, (std::vector<LaneIndexEntry>{{"pc-1", 5, learn + "pc-1/index.+5"}}));
  auto keys = list_learn_keys(store);
  ASSERT_TRUE(keys);
  // pc-2 has an object and no index, and still counts as a lane.
  EXPECT_EQ(learn_lanes_from_listing(*keys), (std::set<std::string>{"pc-1", "pc-2"}));
  EXPECT_TRUE(lane_index_listed(*keys, "pc-2", 0) == false);
  EXPECT_TRUE(lane_index_listed(std::vector<std::string>{learn_index_key("pc-1", 5)}, "pc-1", 5));
  // Here the exact key of the generation is required: index.+5 reads as 5 in the listing above but
  // is not the key a publish writes.
  EXPECT_FALSE(lane_index_listed(std::vector<std::string>{learn + "pc-1/index.+5"}, "pc-1", 5));
}

}  // namespace
}  // namespace drel::sync
