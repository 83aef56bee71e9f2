/*
 * Checks the manifest's written form byte by byte, then its sealed form. The first half compares
 * the entry-by-entry writers and the reader with their whole-tree counterparts, since a differing
 * byte would change digests. The second half seals manifests or hand-written texts for a device
 * and generation, opens them again and checks which error each fault gives. It also checks that
 * device texts become the process's own only after a manifest is accepted; those texts stay for
 * the life of the process, so these tests use device names of their own.
 */
#include "drel-sync/manifest.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/json.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// The smallest live entry: no base, nothing absorbed, both flags false. Tests that want one more
// member set it on a copy.
Entry plain_entry() {
  Entry e;
  e.hash = ContentHash::from_text(std::string(64, 'a'));
  e.lamport = 7;
  e.device = "pc-1";
  return e;
}

TEST(ManifestJson, EntryWithDefaultsHasExactlyFiveMembers) {
  Entry e = plain_entry();
  EXPECT_EQ(utils::json::dump_compact(entry_to_json(e)),
            R"({"hash":")" + e.hash.text() + R"(","base":null,"deleted":false,"lamport":7,"device":"pc-1"})");
  e.exec = true;
  // "exec" is the sixth member because true is written; false is left out, as the five-member text
  // above shows.
  EXPECT_EQ(entry_to_json(e).size(), 6u);
  EXPECT_TRUE(utils::json::dump_compact(entry_to_json(e)).ends_with(R"("device":"pc-1","exec":true})"));
  // Back to false, so that "absorbed" is the last member and the ending below can be matched
  // whole.
  e.exec = false;
  e.base = ContentHash::from_text("b");
  e.absorbed = {ContentHash::from_text("x"), ContentHash::from_text("y")};
  e.deleted = true;
  EXPECT_TRUE(utils::json::dump_compact(entry_to_json(e))
                  .ends_with(R"("base":"b","deleted":true,"lamport":7,"device":"pc-1","absorbed":["x","y"]})"));
}

TEST(ManifestJson, ManifestMembersInOrderAndEmptyFilesMap) {
  // The Lamport time is 2^64 - 1, which a double cannot hold, so it comes back equal only if
  // numbers stay integers throughout. The 2^53 limit belongs to read_manifest and does not apply
  // here.
  Manifest m{"pc-1", 3, 18446744073709551615ull, {}, "", ""};
  EXPECT_EQ(manifest_to_text(m),
            R"({"device":"pc-1","gen_":3,"lamport":18446744073709551615,"files":{},"nonce":"","prev":""})");
  auto back = manifest_from_text(manifest_to_text(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

// The order is that of unsigned bytes: 'D' (0x44) comes before 'a' (0x61), and '-', '.', '/' are
// 0x2D, 0x2E, 0x2F. The key starting with 0xE4 must come last; compared as signed chars it would
// come first.
TEST(ManifestJson, FilesAreInByteOrder) {
  FileMap files;
  for (const char* key : {"data/x", "a/b", "Data/x", "a.b", "\xE4\xB8\xAD/z", "a-b"}) files[key] = plain_entry();
  std::string text = files_to_text(files);
  std::vector<std::size_t> at;
  for (const char* key : {"\"Data/x\"", "\"a-b\"", "\"a.b\"", "\"a/b\"", "\"data/x\"", "\"\xE4\xB8\xAD/z\""})
    at.push_back(text.find(key));
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos);
    EXPECT_LT(at[i], at[i + 1]) << i;
  }
}

TEST(ManifestJson, StringEscapes) {
  FileMap files;
  Entry e = plain_entry();
  e.device = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xE4\xB8\xAD";
  files["k"] = e;
  std::string text = files_to_text(files);
  EXPECT_NE(text.find(R"("device":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\x7f"
                      "\xE4\xB8\xAD\""),
            std::string::npos)
      << text;
  auto back = files_from_json(*utils::json::parse_strict(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("k"), e);
}

// The map is written entry by entry without a JSON tree; it must come out byte for byte as
// the tree writer writes it, or digests and published texts would change.
TEST(ManifestJson, TheEntryWriterWritesWhatTheTreeWriterWrites) {
  FileMap files;
  // The third text gives its length of 9 because it holds a NUL, at which a plain C string would
  // end after "nul". The later ones hold bytes that are not UTF-8 and a three-byte character cut
  // after two; for these the test asks only that both writers agree.
  const std::string odd[] = {"plain/a.txt",
                             "q\"b\\s",
                             std::string("nul\0and\x01\x1f", 9),
                             "del\x7f",
                             "\xE4\xB8\xAD\xE6\x96\x87",
                             "bad\xff\xfeutf8",
                             "half\xE4\xB8",
                             ""};
  for (const std::string& text : odd) {
    Entry e = plain_entry();
    e.hash = ContentHash::from_text(text);
    e.device = text;
    e.base = ContentHash::from_text(text);
    e.absorbed = {ContentHash::from_text(text), ContentHash::from_text("x")};
    e.exec = true;
    // Each odd text is used as key, device, base, hash and absorbed hash at once, so that every
    // place a string is written meets the same bytes. The empty text gives the key "k/".
    files["k/" + text] = e;
  }
  Entry deleted = plain_entry();
  // A deletion has the empty hash, and its Lamport time is the largest a 64-bit number holds.
  deleted.hash = {};
  deleted.deleted = true;
  deleted.lamport = 18446744073709551615ull;
  files["gone"] = deleted;
  EXPECT_EQ(files_to_text(files), utils::json::dump_compact(files_to_json(files)));
}

TEST(ManifestJson, EntryByEntryHashIsTheHashOfTheWholeText) {
  Entry odd = plain_entry();
  odd.base = ContentHash::from_text("b\"\\");
  odd.absorbed = {ContentHash::from_text("x"), ContentHash::from_text("y")};
  odd.exec = true;
  odd.deleted = true;
  odd.device = std::string("q\n\x01") + "\xE4\xB8\xAD";
  // No entry, one entry and several: the comma between entries depends on whether one was already
  // added, so each count takes a different path.
  const FileMap maps[] = {
      {},
      {{"a.txt", plain_entry()}},
      {{"a.txt", plain_entry()}, {"k\"ey\\", odd}, {"\xE4\xB8\xAD/z", plain_entry()}, {"bad\xFF", odd}},
  };
  for (const FileMap& files : maps) {
    FilesTextHash hash;
    // The literals above are not in key order, but the map sorts them, so walking it gives add the
    // ascending keys it needs.
    for (const auto& [key, entry] : files) hash.add(key, entry);
    EXPECT_EQ(hash.finish(), utils::sha256_hex(utils::as_bytes(files_to_text(files)))) << files.size();
  }
}

TEST(ManifestJson, EntryByEntryTextIsTheTreesTextAndSealsAsTheManifest) {
  Entry odd = plain_entry();
  odd.base = ContentHash::from_text("b\"\\");
  odd.absorbed = {ContentHash::from_text("x"), ContentHash::from_text("y")};
  odd.exec = true;
  odd.deleted = true;
  odd.device = std::string("q\n\x01") + "\xE4\xB8\xAD";
  const FileMap many = {{"a.txt", plain_entry()}, {"k\"ey\\", odd}, {"\xE4\xB8\xAD/z", plain_entry()}};
  // The last manifest needs escapes in its own device, has an empty nonce, and uses 2^53 - 1 for
  // both generation and Lamport time.
  const Manifest manifests[] = {
      {"pc-1", 1, 0, {}, std::string(32, 'a'), ""},
      {"pc-1", 7, 42, {{"a.txt", plain_entry()}}, std::string(32, 'b'), std::string(32, 'c')},
      {"dev\"\\\x02", 9007199254740991ull, 9007199254740991ull, many, "", std::string(32, 'd')},
  };
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  const SecretKey key(raw);
  for (const Manifest& m : manifests) {
    // The head carries an entry "ignored" on purpose: the writer must take only the other members
    // from it, and the comparison below fails if that entry reaches the text.
    ManifestTextWriter writer(Manifest{m.device, m.gen, m.lamport, {{"ignored", odd}}, m.nonce, m.prev});
    for (const auto& [k, entry] : m.files) writer.add(k, entry);
    const std::string text = writer.finish();
    EXPECT_EQ(text, utils::json::dump_compact(manifest_to_json(m))) << m.device;
    // Opened and read as text: read_manifest itself refuses the odd entry's device.
    auto opened = open_manifest(key, m.device, m.gen, seal_manifest_text(text, m.device, m.gen, key));
    ASSERT_TRUE(opened.has_value()) << m.device;
    auto back = manifest_from_text(utils::as_text(*opened));
    ASSERT_TRUE(back.has_value()) << m.device;
    // Comparing the values as well shows that the odd device and the texts that are no digests
    // survive writing, sealing, opening and reading.
    EXPECT_EQ(*back, m);
  }
}

TEST(ManifestJson, RecognizesItsOwnNonceFromTheTextsEnd) {
  const std::string nonce(32, 'c');
  // A decoy: the map holds a key "nonce" and an entry whose device is the nonce looked for, so
  // finding the text somewhere in the manifest is not enough for a match.
  FileMap files = {{"nonce", plain_entry()}};
  files["nonce"].device = nonce;
  struct Case {
    const char* what;
    std::string text;
    std::string nonce;
    bool matches;
  };
  // In "another nonce" the wanted value stands in "prev", right at the end, and must still not
  // match. An empty nonce matches nothing, although that text does end with an empty "nonce". The
  // cut text is only {"device":"pc-1","ge, too short to hold one.
  const Case cases[] = {
      {"first generation", manifest_to_text({"pc-1", 1, 1, files, nonce, ""}), nonce, true},
      {"later generation", manifest_to_text({"pc-1", 2, 1, files, nonce, std::string(32, 'd')}), nonce, true},
      {"another nonce", manifest_to_text({"pc-1", 2, 1, files, std::string(32, 'e'), nonce}), nonce, false},
      {"no nonce to look for", manifest_to_text({"pc-1", 1, 1, {}, "", ""}), "", false},
      {"another writer's order", R"({"nonce":")" + nonce + R"(","prev":"","files":{}})", nonce, false},
      {"cut short", manifest_to_text({"pc-1", 1, 1, files, nonce, ""}).substr(0, 20), nonce, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_with_nonce(utils::as_bytes(c.text), c.nonce), c.matches) << c.what;
}

// A stored manifest is read into hashes held as bytes and written back byte for byte: digests,
// the empty hash of a deletion, and texts that are no digest, which another device may have
// written, in every place a hash goes.
TEST(ManifestJson, AStoredManifestWritesBackByteForByte) {
  const std::string digest = utils::sha256_hex(utils::as_bytes("one"));
  const std::string other = utils::sha256_hex(utils::as_bytes("two"));
  // Still 64 hex characters, but six of them are upper-case. Held as digest bytes it would be
  // written back in lower case, so it has to be kept as text.
  const std::string upper = "ABCDEF" + digest.substr(6);
  // The members stand in the writer's own order, without spaces and without defaults, because the
  // text must come back unchanged. In "short.txt" the base is an empty string, which is not the
  // same as no base and must not turn into null.
  const std::string text = R"({"device":"pc-1","gen_":12,"lamport":40,"files":{)"
                           R"("a.txt":{"hash":")" +
                           digest + R"(","base":")" + other +
                           R"(","deleted":false,"lamport":39,"device":"pc-1","absorbed":[")" + other + R"(",")" +
                           upper + R"(","h1","",")" + digest +
                           R"("],"exec":true},)"
                           R"("gone.txt":{"hash":"","base":")" +
                           digest +
                           R"(","deleted":true,"lamport":38,"device":"pc-2"},)"
                           R"("odd.txt":{"hash":")" +
                           upper +
                           R"(","base":"x\"y\u0001","deleted":false,"lamport":1,)"
                           R"("device":"pc-2"},)"
                           R"("short.txt":{"hash":"ab","base":"","deleted":false,"lamport":2,"device":"pc-2"}},)"
                           R"("nonce":"0123456789abcdef0123456789abcdef","prev":""})";
  auto m = manifest_from_text(text);
  ASSERT_TRUE(m) << m.error();
  // A digest pointer shows that a lower-case digest is held as bytes, not as text.
  EXPECT_NE(m->files.at("a.txt").hash.digest(), nullptr);
  EXPECT_EQ(m->files.at("odd.txt").hash.text(), upper);
  EXPECT_EQ(m->files.at("odd.txt").base->text(), "x\"y\x01");
  EXPECT_EQ(manifest_to_text(*m), text);
  EXPECT_EQ(utils::json::dump_compact(manifest_to_json(*m)), text);
  FilesTextHash hash;
  for (const auto& [key, entry] : m->files) hash.add(key, entry);
  EXPECT_EQ(hash.finish(), utils::sha256_hex(utils::as_bytes(files_to_text(m->files))));
}

TEST(ManifestJson, ReadsOptionalMembersAsDefaults) {
  // The unknown members, "unknown" in the manifest and "x" in the entry, must be passed over
  // without an error, while the members left out take their defaults.
  auto m = manifest_from_text(
      R"({"unknown":[1],"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":true,"lamport":3,"device":"d","x":1}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->nonce, "");
  EXPECT_EQ(m->prev, "");
  const Entry& e = m->files.at("k");
  EXPECT_FALSE(e.base.has_value());
  EXPECT_TRUE(e.absorbed.empty());
  EXPECT_FALSE(e.exec);
  EXPECT_TRUE(e.deleted);
}

TEST(ManifestJson, StrictReadingRefuses) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // The repeated "gen_" is refused though both values are equal, and 1.0 is refused though it is a
  // whole number. A null "exec" is an error, unlike a null "base", which means none.
  const Case cases[] = {
      {R"({"device":"d","gen_":1,"lamport":2})", "missing field `files`"},
      {R"({"device":"d","gen_":1,"gen_":1,"lamport":2,"files":{}})", "duplicate field `gen_`"},
      {R"({"device":"d","gen_":-1,"lamport":2,"files":{}})", "invalid type: integer, expected u64"},
      {R"({"device":"d","gen_":1.0,"lamport":2,"files":{}})", "invalid type: floating point, expected u64"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":false,"lamport":1}}})",
       "missing field `device`"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":0,"lamport":1,"device":"d"}}})",
       "invalid type: integer, expected a boolean"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":false,"lamport":1,"device":"d","exec":null}}})",
       "invalid type: null, expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct Manifest"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& c : cases) {
    auto m = manifest_from_text(c.text);
    ASSERT_FALSE(m) << c.text;
    // Only the start is compared, since a message may go on after it, for instance with a
    // position.
    EXPECT_TRUE(m.error().starts_with(c.error_start)) << c.text << " -> " << m.error();
  }
}

// What the reading gave while it built the whole text as one tree first.
std::expected<Manifest, std::string> manifest_from_tree(std::string_view text) {
  auto value = utils::json::parse_strict(text);
  // The parse error is turned into its text so that it can be compared with the string
  // manifest_from_text returns.
  if (!value) return std::unexpected(value.error().text());
  return manifest_from_json(*value);
}

TEST(ManifestJson, ReadingEntryByEntryGivesWhatTheWholeTreeGives) {
  Manifest m;
  m.device = "pc-1";
  m.gen = 3;
  m.lamport = 9;
  m.nonce = std::string(32, 'f');
  Entry moved = plain_entry();
  moved.base = ContentHash::from_text(std::string(64, 'b'));
  moved.absorbed = {ContentHash::from_text(std::string(64, 'c'))};
  m.files["a.txt"] = plain_entry();
  // The key is not ASCII, so some of the cuts made below fall inside a character.
  m.files["词库/用户.dict.yaml"] = moved;
  const std::string full = manifest_to_text(m);
  // Both ways of reading must agree on the fault they report, not only on failing. In the text
  // with two bad entries, "k" comes first in the text but "j" first in byte order, so a reader
  // that chose by the other order would give another message.
  std::vector<std::string> texts = {
      full,
      "",
      " ",
      "null",
      R"({"device":"d","gen_":1,"lamport":2,"files":[]})",
      R"({"device":"d","gen_":1,"lamport":2,"files":null})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"k":[]}})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{},"files":{"k":{"hash":"","deleted":true,"lamport":3,"device":"d"}}})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":true,"lamport":3,"device":"d"},"k":{"hash":"","deleted":false,"lamport":4,"device":"e"}}})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":true,"deleted":true,"lamport":3,"device":"d"}}})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":"no","lamport":3,"device":"d"},"j":{}}})",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":true,"lamport":3,"device":"d","x":{"y":[1,{"z":2}]}}}} )",
      R"({"device":"d","gen_":1,"lamport":2,"files":{}} x)",
      R"({"device":"d","gen_":1,"lamport":2,"files":{"\ud800":1}})",
  };
  // Every proper prefix is tried, from the empty text to the one lacking only the last brace; the
  // full text is already in the list.
  for (std::size_t cut = 0; cut < full.size(); ++cut) texts.push_back(full.substr(0, cut));
  for (const std::string& text : texts) {
    const auto tree = manifest_from_tree(text);
    const auto walked = manifest_from_text(text);
    // An assertion, because the branches below read the value or the error of both results and
    // need them to be of the same kind.
    ASSERT_EQ(tree.has_value(), walked.has_value()) << text;
    if (tree)
      EXPECT_EQ(manifest_to_text(*tree), manifest_to_text(*walked)) << text;
    else
      EXPECT_EQ(tree.error(), walked.error()) << text;
  }
}

}  // namespace
}  // namespace drel::sync

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"

namespace drel::sync {
namespace {

// Built anew on each call from the same 32 bytes, so what one call seals the next can open.
SecretKey files_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x33);
  return SecretKey(bytes);
}

// Its device "pc-1" and generation 7 are the identity the tests below seal and open under; a test
// that changes either one here has to expect a refusal.
Manifest sample_manifest() {
  Manifest m;
  m.device = "pc-1";
  m.gen = 7;
  m.lamport = 40;
  m.nonce = std::string(32, 'f');
  m.prev = std::string(32, 'e');
  Entry e;
  e.hash = ContentHash::from_text(std::string(64, 'a'));
  e.lamport = 39;
  e.device = "pc-1";
  m.files["config.toml"] = e;
  return m;
}

// Seals a hand-written manifest text where a manifest of (device, gen) belongs.
utils::Bytes seal_text(std::string_view device, std::uint64_t gen, std::string_view text) {
  // The seal is bound to the device and generation given here, whatever the text itself says. A
  // text naming another identity therefore still opens, and it is the check after opening that has
  // to refuse it.
  return seal_object(files_key(), manifest_aad(device, gen), utils::as_bytes(text), false);
}

TEST(SealedManifest, RoundTripIsFormat1) {
  Manifest m = sample_manifest();
  // Both sides index the same map, which is fine because inserting into a std::map leaves
  // references to its other elements valid.
  m.files["x"] = m.files["config.toml"];
  m.files["x"].absorbed =
      std::vector<ContentHash>(50, ContentHash::from_text(std::string(64, 'b')));  // compressible, still plain
  utils::Bytes sealed = seal_manifest(m, files_key());
  // The first sealed byte tells the format. It must be the plain one even though 50 equal hashes
  // would shrink well.
  EXPECT_EQ(sealed[0], kFormatPlain);
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, sealed), m);
}

TEST(SealedManifest, IdentityIsBound) {
  utils::Bytes sealed = seal_manifest(sample_manifest(), files_key());
  const auto corrupt = std::unexpected(CryptoError::corrupt());
  // The seal does not open under another generation, device or key, and each gives the same error,
  // so the caller cannot tell from it which of them differed.
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 8, sealed), corrupt);
  EXPECT_EQ(read_manifest(files_key(), "pc-2", 7, sealed), corrupt);
  std::array<std::uint8_t, 32> other{};
  EXPECT_EQ(read_manifest(SecretKey(other), "pc-1", 7, sealed), corrupt);
  // Sealed for (pc-1, 7) but naming another generation inside.
  Manifest inner = sample_manifest();
  // Here the seal itself opens, and only the comparison of the generation inside with the one
  // asked for can refuse it.
  inner.gen = 8;
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, manifest_to_text(inner))), corrupt);
  utils::Bytes newer = sealed;
  // An unknown format byte must be reported as a newer version and not as corruption, although the
  // rest of the bytes are unchanged.
  newer[0] = 4;
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, newer), std::unexpected(CryptoError::newer_version()));
}

TEST(SealedManifest, UnreadableTextIsFormat) {
  // The text opens properly, so the fault is one of reading: the kind is Format, and the reader's
  // own message follows the prefix.
  auto missing =
      read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, R"({"device":"pc-1","gen_":7,"lamport":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CryptoError::Kind::Format);
  EXPECT_TRUE(missing.error().text.starts_with("清单: ")) << missing.error().text;
  EXPECT_NE(missing.error().text.find("missing field `files`"), std::string::npos);

  auto not_json = read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, "{secret"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, CryptoError::Kind::Format);
  // The error must not quote the opened text, which is content that was sealed.
  EXPECT_EQ(not_json.error().text.find("secret"), std::string::npos);

  // A whole manifest followed by a NUL byte: the byte and what follows are trailing text.
  const std::string text = manifest_to_text(sample_manifest());
  // Both tails are given a length because a plain C string would end at the NUL and leave nothing
  // to append.
  for (const std::string& tail : {std::string(1, '\0'), std::string("\0{\"device\":\"pc-2\"}", 17)}) {
    EXPECT_EQ(
        read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text + tail)),
        std::unexpected(CryptoError::format("清单: syntax error at line 1 column " + std::to_string(text.size()))));
  }
}

TEST(SealedManifest, NumbersFrom2To53AreOutOfRange) {
  const auto out_of_range = std::unexpected(CryptoError::format("清单: 数值超出范围"));
  // 2^53, the first number refused, and below it 2^53 - 1, the last one accepted. They are strings
  // because they are pasted into JSON text.
  const std::string big = "9007199254740992";
  const std::string top = "9007199254740991";
  auto text = [](const std::string& gen, const std::string& lamport, const std::string& entry_lamport) {
    return R"({"device":"pc-1","gen_":)" + gen + R"(,"lamport":)" + lamport +
           R"(,"files":{"k":{"hash":"","deleted":true,"lamport":)" + entry_lamport + R"(,"device":"pc-1"}}})";
  };
  // The generation asked for is 2^53 as well, so the identity matches and the range check alone
  // can refuse it.
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 9007199254740992ull,
                          seal_text("pc-1", 9007199254740992ull, text(big, "1", "1"))),
            out_of_range);
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text("7", big, "1"))), out_of_range);
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text("7", "1", big))), out_of_range);
  // The largest accepted value in both Lamport times shows that the limit is not one too low.
  auto edge = read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text("7", top, top)));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->lamport, 9007199254740991ull);
}

// An entry's device ends up in the name of a conflict copy written into the user folder.
TEST(SealedManifest, AnEntryDeviceThatIsNoDeviceIdIsFormat) {
  const auto bad = std::unexpected(CryptoError::format("清单: 条目的设备号不合法"));
  for (const std::string device : {"evil/sub", "a/../../x", "pc\\n1", "", "-pc", "PC-1", "a\\u0000b"}) {
    const std::string text = R"({"device":"pc-1","gen_":7,"lamport":1,"files":{"k":{"hash":"","deleted":true,)"
                             R"("lamport":1,"device":")" +
                             device + R"("},"j":{"hash":"","deleted":true,"lamport":1,"device":"pc-2"}}})";
    EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text)), bad) << device;
  }
  Manifest good = sample_manifest();
  // "other" sorts after "config.toml", so begin() is the sample entry whether or not the new key
  // is already in the map.
  good.files["other"] = good.files.begin()->second;
  // An id of 24 letters is accepted, so the check is not simply refusing unfamiliar names.
  good.files["other"].device = "abcdefghijklmnopqrstuvwx";
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_manifest(good, files_key())), good);
}

// Texts kept for the life of the process must not come from a manifest that is refused: every
// round reads a peer's unreadable newest manifest again, each entry with a text of its own.
TEST(SealedManifest, AnEntryDeviceThatIsNoDeviceIdIsNeverKept) {
  std::vector<std::string> devices;
  std::string files;
  for (int i = 0; i < 3; ++i) {
    // The slashes make it no device id, and the number gives each entry a text of its own, so one
    // that was kept could not hide behind another.
    devices.push_back("refused/" + std::to_string(i) + "/never-kept");
    if (i > 0) files += ',';
    files +=
        "\"k" + std::to_string(i) + R"(":{"hash":"","deleted":true,"lamport":1,"device":")" + devices.back() + "\"}";
  }
  const std::string text = R"({"device":"pc-1","gen_":7,"lamport":1,"files":{)" + files + "}}";
  EXPECT_EQ(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text)),
            std::unexpected(CryptoError::format("清单: 条目的设备号不合法")));
  for (const std::string& device : devices) {
    EXPECT_FALSE(InternedText::is_held(device)) << device;
  }
}

// Nothing of a peer's manifest is kept before all of it is checked: ids that look right, in
// entries read before the fault, are kept no more than the fault itself.
TEST(SealedManifest, ARefusedManifestKeepsNoneOfItsEntryDevices) {
  // The defaults make a manifest that would be accepted, so each case has exactly the one fault it
  // sets. Members hold JSON text: last_hash is a pair of quotes by default, and "5" puts a number
  // where a string belongs.
  struct Case {
    std::string name;
    std::string device = "pc-1";  // the manifest's own
    std::string gen = "7";
    std::string last_hash = R"("")";
    std::string last_lamport = "1";
  };
  // The faults come to light at different stages: a wrong type while the last entry is read, an
  // identity other than the one asked for, and a Lamport time of 2^53.
  const Case cases[] = {
      {.name = "last-hash", .last_hash = "5"},
      {.name = "own-device", .device = "pc-2"},
      {.name = "generation", .gen = "8"},
      {.name = "last-lamport", .last_lamport = "9007199254740992"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> devices;
    std::string files;
    for (int i = 0; i < 200; ++i) {
      devices.push_back("kept-never-" + c.name + "-" + std::to_string(i));
      const bool last = i == 199;
      if (i > 0) files += ',';
      // Adding 1000 gives every key four digits, k1000 to k1199, so the faulty entry is last in
      // byte order as well as in the text, with 199 good ones before it.
      files += "\"k" + std::to_string(1000 + i) + R"(":{"hash":)" + (last ? c.last_hash : R"("")") +
               R"(,"deleted":true,"lamport":)" + (last ? c.last_lamport : "1") + R"(,"device":")" + devices.back() +
               "\"}";
    }
    const std::string text =
        R"({"device":")" + c.device + R"(","gen_":)" + c.gen + R"(,"lamport":1,"files":{)" + files + "}}";
    // Counted just before the reading, so that a text kept by it shows up even if it is not one of
    // the entry devices checked below.
    const std::size_t held = InternedText::held_count();
    EXPECT_FALSE(read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text))) << c.name;
    EXPECT_EQ(InternedText::held_count(), held) << c.name;
    for (const std::string& device : devices) EXPECT_FALSE(InternedText::is_held(device)) << device;
  }
}

// An accepted manifest's entries name their devices as any other record does.
TEST(SealedManifest, AnAcceptedManifestHoldsItsEntryDevicesAsTheProcesssOwn) {
  const std::string text = R"({"device":"pc-1","gen_":7,"lamport":1,"files":{)"
                           R"("a":{"hash":"","deleted":true,"lamport":1,"device":"accepted-peer"},)"
                           R"("b":{"hash":"","deleted":true,"lamport":1,"device":"pc-1"},)"
                           R"("c":{"hash":"","deleted":true,"lamport":1,"device":"accepted-peer"}}})";
  auto read = read_manifest(files_key(), "pc-1", 7, seal_text("pc-1", 7, text));
  ASSERT_TRUE(read);
  // Asked before the next line builds an InternedText of the same text, so that the answer rests
  // on the reading alone.
  EXPECT_TRUE(InternedText::is_held("accepted-peer"));
  EXPECT_EQ(read->files.at("a").device, InternedText("accepted-peer"));
  // Compares addresses, not contents: "a" and "c" must share one string even though the entry
  // between them names another device.
  EXPECT_EQ(&read->files.at("a").device.str(), &read->files.at("c").device.str());
  EXPECT_EQ(read->files.at("b").device, InternedText("pc-1"));
}

}  // namespace
}  // namespace drel::sync
