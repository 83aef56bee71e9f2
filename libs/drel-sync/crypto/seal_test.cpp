/*
 * Checks the sealed layout and its failure modes from both sides: objects from seal_object are
 * also opened with direct libsodium and zlib calls, and hand-built deflated objects are given to
 * open_object. Fixed keys and seeded noise keep the plaintexts repeatable, while nonces come from
 * the system source except where a counting one is injected. For SealedEnding, the expected value
 * is the result of open_object cut to its last bytes, compared over several ways of splitting the
 * input. Failures are compared with the exact error kind, so a newer format and a corrupt object
 * cannot be confused.
 */
#include "drel-sync/crypto/seal.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "drel-sync/crypto/aead.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/deflate.h"
#include "drel-sync/crypto/subkeys.h"

namespace drel::sync {
namespace {

// Nonces that tests can predict.
class CountingRandom final : public platform::Random {
 public:
  // The counter carries on between calls, so a 24-byte nonce starting at 0x40 is followed by one
  // starting at 0x58. Past 255 the byte wraps to 0.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0x40;
};

// Different fills give different keys, which the wrong-key cases rely on.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SecretKey(bytes);
}

// Repeatable bytes that hardly compress, from a linear congruential generator modulo 2^32. The top
// byte of the state is taken because the low bits of such a generator repeat after short periods.
utils::Bytes noise(std::size_t n, std::uint32_t seed) {
  utils::Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Opens a sealed object with libsodium and zlib directly, without open_object.
std::optional<utils::Bytes> open_independently(const SecretKey& key, std::string aad, utils::ByteView sealed) {
  // The marker is not stored in the object. The opener adds it according to the format byte, and
  // that ties the otherwise unencrypted byte 0 to the tag.
  if (sealed[0] == kFormatDeflated) aad += "|deflate";
  // Needs at least 41 bytes, or the subtraction wraps around; callers pass only what seal_object
  // returned.
  utils::Bytes body(sealed.size() - kSealOverhead);
  unsigned long long len = 0;
  // Offset 25 is the format byte plus the 24-byte nonce, so the ciphertext handed over still has
  // its tag at the end. The nonce itself is read from offset 1.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &len, nullptr, sealed.data() + 25, sealed.size() - 25,
                                                 reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                 sealed.data() + 1, key.data()) != 0)
    return std::nullopt;
  if (sealed[0] == kFormatPlain) return body;
  return inflate_raw(body, kMaxOpenedSize);
}

// A format-2 object whose body is `deflated`, whatever that inflates to.
utils::Bytes seal_deflated_body(const SecretKey& key, std::string_view aad, utils::ByteView deflated) {
  XNonce nonce{};
  nonce.fill(7);
  // Format byte, nonce, body and tag: a 10-byte body gives 1 + 24 + 10 + 16 = 51 bytes.
  utils::Bytes sealed(1 + nonce.size() + deflated.size() + kAeadTagSize);
  sealed[0] = kFormatDeflated;
  std::copy(nonce.begin(), nonce.end(), sealed.begin() + 1);
  std::string authenticated = std::string(aad) + "|deflate";
  // The tag is genuine, so open_object gets past authentication and a refusal has to come from
  // inflating the body.
  xchacha20poly1305_encrypt(key, nonce, utils::as_bytes(authenticated), deflated, std::span(sealed).subspan(25));
  return sealed;
}

TEST(Seal, EmptyPlaintextIs41BytesOfFormat1) {
  SecretKey key = key_of(1);
  utils::Bytes sealed = seal_object(key, "aad", {}, true);
  // 1 + 24 + 16 bytes with no ciphertext between nonce and tag. Allowing deflation changes
  // nothing, as an empty body is below the 256-byte minimum.
  EXPECT_EQ(sealed.size(), 41u);
  EXPECT_EQ(sealed[0], kFormatPlain);
  auto opened = open_object(key, "aad", sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, DeflatesOnlyFrom256Bytes) {
  SecretKey key = key_of(2);
  // Both runs would shrink to a few bytes, so only their length, one either side of
  // kMinDeflateSize, can decide the format.
  utils::Bytes short_run(255, 'a');
  utils::Bytes long_run(256, 'a');
  EXPECT_EQ(seal_object(key, "x", short_run, true)[0], kFormatPlain);
  utils::Bytes deflated = seal_object(key, "x", long_run, true);
  EXPECT_EQ(deflated[0], kFormatDeflated);
  // Stored plain, this would take 256 + 41 = 297 bytes, so the bound shows that the body itself is
  // deflated and not just marked so.
  EXPECT_LT(deflated.size(), 100u);
  EXPECT_EQ(open_object(key, "x", deflated), long_run);
  EXPECT_EQ(seal_object(key, "x", long_run, false)[0], kFormatPlain);
  EXPECT_EQ(seal_object(key, "x", noise(5000, 1), true)[0], kFormatPlain);  // incompressible
}

TEST(Seal, NinetyPercentRule) {
  EXPECT_EQ(max_kept_deflated(10), 9u);
  // 11 - 1 - 1 = 9: 9 * 10 is within 11 * 9 = 99, while 10 * 10 is not. For 256 the result is 256
  // - 25 - 1 = 230.
  EXPECT_EQ(max_kept_deflated(11), 9u);
  EXPECT_EQ(max_kept_deflated(19), 17u);
  EXPECT_EQ(max_kept_deflated(256), 230u);
  // The two inequalities together pin d as the largest allowed length. For 999 it is 899: 8990 is
  // within 8991, and 9000 is over.
  for (std::size_t n : {256u, 999u, 1000u, 1001u, 123457u}) {
    std::size_t d = max_kept_deflated(n);
    EXPECT_LE(d * 10, n * 9);
    EXPECT_GT((d + 1) * 10, n * 9);
  }
  // Real contents right at the line: random bytes followed by a growing run of zeros keep
  // their deflated size while the allowance grows, so some length hits it exactly.
  SecretKey key = key_of(3);
  // At 901 bytes the limit is 810 and at 1300 it is 1170, so it passes a deflated size of a little
  // over 900 on the way.
  utils::Bytes content = noise(900, 5);
  bool saw_exact = false;
  bool saw_one_over = false;
  for (int extra = 0; extra < 400 && !(saw_exact && saw_one_over); ++extra) {
    content.push_back(0);
    std::size_t d = deflate_raw(content).size();
    std::size_t limit = max_kept_deflated(content.size());
    // Only the two sizes either side of the limit are worth sealing. The comparison needs
    // seal_object to deflate to the same size as deflate_raw does here.
    if (d != limit && d != limit + 1) continue;
    std::uint8_t format = seal_object(key, "k", content, true)[0];
    if (d == limit) {
      saw_exact = true;
      EXPECT_EQ(format, kFormatDeflated) << content.size();
    } else {
      saw_one_over = true;
      EXPECT_EQ(format, kFormatPlain) << content.size();
    }
  }
  // Without these two checks the loop could run out without meeting the boundary, and the test
  // would pass having compared nothing.
  EXPECT_TRUE(saw_exact);
  EXPECT_TRUE(saw_one_over);
}

TEST(Seal, LayoutMatchesLibsodiumOpen) {
  SecretKey key = key_of(4);
  CountingRandom random;
  // Empty, short, very compressible and incompressible contents, so the independent opener meets
  // both formats.
  for (auto plain : {utils::Bytes{}, utils::to_bytes("short"), utils::Bytes(10000, 'z'), noise(3000, 9)}) {
    std::string aad = manifest_aad("pc-1", 7);
    utils::Bytes sealed = seal_object(key, aad, plain, true, random);
    EXPECT_EQ(open_independently(key, aad, sealed), plain);
  }
  // The nonce is the one drawn, right after the format byte.
  utils::Bytes sealed = seal_object(key, "a", utils::to_bytes("x"), false, random);
  // Key, associated data and plaintext are the same as before, so only the nonce can make the two
  // objects differ.
  utils::Bytes again = seal_object(key, "a", utils::to_bytes("x"), false, random);
  EXPECT_NE(sealed, again);
  // Each seal draws 24 bytes. Four seals in the loop bring the counter from 64 to 160 for the
  // first object and 184 for the next. The sum is an int, so the cast is what makes it wrap as the
  // byte counter does.
  EXPECT_EQ(again[1], static_cast<std::uint8_t>(sealed[1] + 24));
}

// A plain body opens inside the buffer it was fetched into (no second buffer of its size),
// a deflated one inflates into its own; both read as open_object reads them.
TEST(Seal, OpensInPlaceWithinTheFetchedBuffer) {
  SecretKey key = key_of(7);
  const std::string aad = manifest_aad("pc-1", 3);
  for (const auto& [plain, deflate] : {std::pair{utils::Bytes{}, false}, std::pair{utils::to_bytes("short"), false},
                                       std::pair{noise(70000, 4), false}, std::pair{utils::Bytes(70000, 'm'), true}}) {
    utils::Bytes sealed = seal_object(key, aad, plain, deflate);
    ASSERT_EQ(sealed[0], deflate ? kFormatDeflated : kFormatPlain);
    // Must run before the move below, which gives the buffer away; the same goes for noting its
    // address.
    auto expected = open_object(key, aad, sealed);
    const std::uint8_t* storage = sealed.data();
    auto opened = open_object_in_place(key, aad, std::move(sealed));
    ASSERT_TRUE(opened) << plain.size();
    EXPECT_EQ(*opened, plain);
    EXPECT_EQ(opened, expected);
    // A deflated body grows while it inflates and gets a buffer of its own, so the address is
    // compared for plain bodies only.
    if (!deflate) {
      EXPECT_EQ(opened->data(), storage) << plain.size();
    }
  }
  utils::Bytes forged = seal_object(key, aad, noise(500, 2), false);
  // Ciphertext starts at byte 25, so this changes the sixth byte of the body and leaves format and
  // nonce intact.
  forged[30] ^= 1;
  EXPECT_EQ(open_object_in_place(key, aad, std::move(forged)), std::unexpected(CryptoError::corrupt()));
}

TEST(Seal, BadInputGivesItsErrorKind) {
  SecretKey key = key_of(5);
  const std::string aad = blob_aad("name");
  utils::Bytes plain(4000, 'q');
  utils::Bytes plain_sealed = seal_object(key, aad, noise(100, 3), false);
  utils::Bytes deflated_sealed = seal_object(key, aad, plain, true);
  ASSERT_EQ(deflated_sealed[0], kFormatDeflated);
  const auto corrupt = std::unexpected(CryptoError::corrupt());
  const auto newer = std::unexpected(CryptoError::newer_version());

  EXPECT_EQ(open_object(key, aad, {}), corrupt);
  // The reserved formats are recognised before the length is judged: two bytes, or even one, are
  // far below the 41 of a complete object and still read as newer.
  EXPECT_EQ(open_object(key, aad, utils::Bytes{3, 0}), newer);
  EXPECT_EQ(open_object(key, aad, utils::Bytes{15}), newer);
  // Format 1 throughout and one byte less than kSealOverhead, so no room is left for a whole tag.
  EXPECT_EQ(open_object(key, aad, utils::Bytes(40, 1)), corrupt);
  utils::Bytes f16 = plain_sealed;
  // 16 is the first value above the reserved range; 0 and 255 below are the two ends of the byte.
  f16[0] = 16;
  EXPECT_EQ(open_object(key, aad, f16), corrupt);
  f16[0] = 0;
  EXPECT_EQ(open_object(key, aad, f16), corrupt);
  f16[0] = 255;
  EXPECT_EQ(open_object(key, aad, f16), corrupt);

  EXPECT_EQ(open_object(key_of(6), aad, plain_sealed), corrupt);          // wrong key
  EXPECT_EQ(open_object(key, blob_aad("other"), plain_sealed), corrupt);  // foreign associated data
  // The marker belongs to deflated bodies alone: a plain object was authenticated without it, so
  // supplying it by hand breaks the tag.
  EXPECT_EQ(open_object(key, aad + "|deflate", plain_sealed), corrupt);
  utils::Bytes as_plain = deflated_sealed;
  as_plain[0] = kFormatPlain;  // the marker keeps a deflated body from passing as plain
  EXPECT_EQ(open_object(key, aad, as_plain), corrupt);
  utils::Bytes as_deflated = plain_sealed;
  as_deflated[0] = kFormatDeflated;
  EXPECT_EQ(open_object(key, aad, as_deflated), corrupt);

  // Starts at 1 because flipping byte 0 would turn format 1 into 0, a case covered above. The
  // other 140 bytes are nonce, ciphertext and tag.
  for (std::size_t i = 1; i < plain_sealed.size(); ++i) {  // every flipped byte
    utils::Bytes flipped = plain_sealed;
    flipped[i] ^= 0x01;
    EXPECT_EQ(open_object(key, aad, flipped), corrupt) << i;
  }
  // With one byte gone, the last 16 bytes are no longer the tag but straddle the body and the tag;
  // an added byte shifts them the other way.
  utils::Bytes truncated(plain_sealed.begin(), plain_sealed.end() - 1);
  EXPECT_EQ(open_object(key, aad, truncated), corrupt);
  utils::Bytes longer = plain_sealed;
  longer.push_back(0);
  EXPECT_EQ(open_object(key, aad, longer), corrupt);
  utils::Bytes newer_format = plain_sealed;
  // The rest of the object is intact, yet the format alone decides the answer.
  newer_format[0] = 3;
  EXPECT_EQ(open_object(key, aad, newer_format), newer);

  // A subkey never opens what the other sealed.
  SecretKey files = derive_subkey(key, SubkeyPurpose::Files);
  SecretKey records = derive_subkey(key, SubkeyPurpose::DeviceRecord);
  EXPECT_EQ(open_object(records, aad, seal_object(files, aad, plain, true)), corrupt);
}

// What SealedEnding must give: open_object's result, cut to its last `keep` bytes, and none for a
// deflated body.
CryptoResult<std::optional<utils::Bytes>> ending_by_opening(const SecretKey& key, const std::string& aad,
                                                            const utils::Bytes& sealed, std::size_t keep) {
  auto opened = open_object(key, aad, sealed);
  if (!opened) return std::unexpected(opened.error());
  // A success that holds no ending, which is distinct from an error. Reading byte 0 is fine here,
  // since an empty object has already failed to open.
  if (sealed[0] == kFormatDeflated) return std::optional<utils::Bytes>();
  // The min keeps the subtraction from wrapping: with keep 40 and a 17-byte body, from is 0 and
  // the whole body is returned.
  const std::size_t from = opened->size() - std::min(keep, opened->size());
  return std::optional(utils::Bytes(opened->begin() + static_cast<std::ptrdiff_t>(from), opened->end()));
}

CryptoResult<std::optional<utils::Bytes>> ending_in_pieces(const SecretKey& key, const std::string& aad,
                                                           const utils::Bytes& sealed, std::size_t keep,
                                                           std::size_t piece) {
  SealedEnding ending(key, aad, keep);
  // The last piece is cut to what remains. An empty object is never fed at all, so finish alone
  // has to report it.
  for (std::size_t at = 0; at < sealed.size(); at += piece) {
    ending.feed(utils::ByteView(sealed).subspan(at, std::min(piece, sealed.size() - at)));
  }
  return ending.finish();
}

TEST(SealedEnding, KeepsTheEndingOfWhatOpensInAnyPieces) {
  const SecretKey key = key_of(8);
  const std::string aad = blob_aad("manifest");
  // Around the tag, the batch it decrypts in (64 KiB) and the length it keeps.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 100, 65535, 65536, 65536 + 17, 200'003};
  const std::size_t keeps[] = {0, 1, 40, 4096, std::size_t{1} << 20};
  // The largest piece exceeds every sealed size here, so the whole object arrives in one feed;
  // one-byte pieces make the tag arrive bit by bit.
  const std::size_t pieces[] = {1, 7, 4093, 65536 + 16, std::size_t{1} << 30};
  for (std::size_t size : sizes) {
    const utils::Bytes sealed = seal_object(key, aad, noise(size, static_cast<std::uint32_t>(size)), false);
    for (std::size_t keep : keeps) {
      const auto expected = ending_by_opening(key, aad, sealed, keep);
      // Requires a real ending; otherwise two equal errors or two absent endings would count as a
      // match.
      ASSERT_TRUE(expected && *expected);
      for (std::size_t piece : pieces) {
        if (piece == 1 && size > 70'000) continue;  // slow, and the 7-byte pieces cover it
        EXPECT_EQ(ending_in_pieces(key, aad, sealed, keep, piece), expected) << size << " " << keep << " " << piece;
      }
    }
  }
}

TEST(SealedEnding, FailsWhereOpeningFailsAndTellsNothingOfADeflatedBody) {
  const SecretKey key = key_of(9);
  const std::string aad = blob_aad("manifest");
  const utils::Bytes good = seal_object(key, aad, noise(70'000, 4), false);
  const utils::Bytes deflated = seal_object(key, aad, utils::Bytes(100'000, 'q'), true);
  ASSERT_EQ(deflated[0], kFormatDeflated);
  // The names label failures, and "deflated" also selects the one input that is expected to
  // succeed.
  std::vector<std::pair<std::string, utils::Bytes>> inputs = {
      {"empty", {}},          {"a newer format", {3, 0}}, {"format 15 alone", {15}}, {"too short", utils::Bytes(40, 1)},
      {"deflated", deflated},
  };
  for (std::uint8_t format : {0, 16, 255}) {
    utils::Bytes other = good;
    other[0] = format;
    inputs.emplace_back("format " + std::to_string(format), other);
  }
  // A byte changed in the nonce, the first and the last batch of the body, and the tag.
  for (std::size_t at : {std::size_t{5}, std::size_t{30}, good.size() - 40, good.size() - 1}) {
    utils::Bytes flipped = good;
    // The object is 70,041 bytes long, so good.size() - 40 is body byte 69,976, past the first
    // 65,536. The last index falls in the tag.
    flipped[at] ^= 0x01;
    inputs.emplace_back("flipped at " + std::to_string(at), flipped);
  }
  inputs.emplace_back("one byte short", utils::Bytes(good.begin(), good.end() - 1));
  utils::Bytes longer = good;
  longer.push_back(0);
  inputs.emplace_back("one byte more", longer);
  for (const auto& [name, sealed] : inputs) {
    const auto expected = sealed.empty()
                              ? CryptoResult<std::optional<utils::Bytes>>(std::unexpected(CryptoError::corrupt()))
                              : ending_by_opening(key, aad, sealed, 64);
    // Guards the expectation itself: each input but the deflated one must fail, so agreement below
    // cannot come from two successes.
    if (name != "deflated") {
      EXPECT_FALSE(expected) << name;
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 30}) {
      if (piece == 1 && sealed.size() > 1000) continue;
      EXPECT_EQ(ending_in_pieces(key, aad, sealed, 64, piece), expected) << name << " " << piece;
    }
  }
  // The object is intact and only the name or the key is wrong, which nothing but the tag can
  // show.
  EXPECT_EQ(ending_in_pieces(key, blob_aad("other"), good, 64, 4093), std::unexpected(CryptoError::corrupt()));
  EXPECT_EQ(ending_in_pieces(key_of(10), aad, good, 64, 4093), std::unexpected(CryptoError::corrupt()));
}

// A raw deflate stream of `mib` MiB of zeros plus `extra` zeros, built from one
// independently compressed MiB (a full flush resets the window) repeated.
utils::Bytes zero_stream(std::size_t mib, std::size_t extra) {
  z_stream s{};
  // Negative window bits select raw deflate, without zlib header or checksum. EXPECT is used
  // because the ASSERT macros return void and cannot stand in a function with a result.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  utils::Bytes mebibyte(1 << 20, 0);
  // Deflate shrinks by at most about 1032 to 1, so a MiB of zeros needs roughly 1 KiB and the
  // flush completes in one call.
  utils::Bytes chunk(4096);
  s.next_in = mebibyte.data();
  s.avail_in = static_cast<uInt>(mebibyte.size());
  s.next_out = chunk.data();
  s.avail_out = static_cast<uInt>(chunk.size());
  // The flush also ends on a byte boundary, so copies of the chunk can be joined byte by byte.
  EXPECT_EQ(deflate(&s, Z_FULL_FLUSH), Z_OK);
  chunk.resize(chunk.size() - s.avail_out);
  utils::Bytes stream;
  for (std::size_t i = 0; i < mib; ++i) stream.insert(stream.end(), chunk.begin(), chunk.end());
  utils::Bytes tail(4096);
  utils::Bytes rest(extra, 0);
  s.next_in = rest.data();
  s.avail_in = static_cast<uInt>(rest.size());
  s.next_out = tail.data();
  s.avail_out = static_cast<uInt>(tail.size());
  // Writes the final block, which has to come after the copies: an inflater stops at it. As the
  // tail refers to nothing before the flush, it fits behind any number of chunks.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  tail.resize(tail.size() - s.avail_out);
  stream.insert(stream.end(), tail.begin(), tail.end());
  deflateEnd(&s);
  return stream;
}

TEST(Seal, InflateBombAndBrokenStreamsAreCorrupt) {
  SecretKey key = key_of(7);
  static_assert(kMaxOpenedSize == 64u << 20);
  // 64 copies of 1,048,576 zeros inflate to exactly 67,108,864 bytes, the limit itself, which is
  // still accepted. One more zero below is refused.
  auto opened = open_object(key, "b", seal_deflated_body(key, "b", zero_stream(64, 0)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kMaxOpenedSize);
  EXPECT_EQ(open_object(key, "b", seal_deflated_body(key, "b", zero_stream(64, 1))),
            std::unexpected(CryptoError::corrupt()));

  utils::Bytes stream = deflate_raw(utils::Bytes(5000, 'r'));
  // The end of the stream is missing, so inflating runs out of input before the final block is
  // complete.
  utils::Bytes cut(stream.begin(), stream.end() - 2);
  EXPECT_EQ(open_object(key, "b", seal_deflated_body(key, "b", cut)), std::unexpected(CryptoError::corrupt()));
  utils::Bytes trailing = stream;
  // The stream must end exactly where the body does; even one byte after the final block is
  // refused.
  trailing.push_back(0);
  EXPECT_EQ(open_object(key, "b", seal_deflated_body(key, "b", trailing)), std::unexpected(CryptoError::corrupt()));
  EXPECT_EQ(open_object(key, "b", seal_deflated_body(key, "b", noise(300, 4))),
            std::unexpected(CryptoError::corrupt()));
  // An empty body is not a deflated empty plaintext, since even that needs a final block.
  EXPECT_EQ(open_object(key, "b", seal_deflated_body(key, "b", {})), std::unexpected(CryptoError::corrupt()));
}

TEST(Seal, BlobsAreBoundToTheirName) {
  SecretKey files = key_of(8);
  utils::Bytes sealed = seal_blob(files, "aaaa", utils::to_bytes("content"), true);
  EXPECT_EQ(open_blob(files, "aaaa", sealed), utils::to_bytes("content"));
  EXPECT_EQ(open_blob(files, "aaab", sealed), std::unexpected(CryptoError::corrupt()));
  // The key and the name are the same and only the kind of object differs, so a blob cannot pass
  // as a learn object.
  EXPECT_EQ(open_object(files, learn_object_aad("aaaa"), sealed), std::unexpected(CryptoError::corrupt()));
}

TEST(Seal, AssociatedDataSeparatesKindsAndIdentities) {
  // Chosen to be close: one device with generations 1 and 11, a device name that extends another,
  // and one name used across the kinds.
  std::vector<std::string> all = {manifest_aad("pc", 1), manifest_aad("pc", 11),  manifest_aad("pc-1", 1),
                                  blob_aad("pc"),        device_record_aad("pc"), learn_index_aad("pc", 1),
                                  learn_object_aad("pc")};
  std::sort(all.begin(), all.end());
  // Sorting puts equal strings side by side, so looking at neighbours compares all of them.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace drel::sync
