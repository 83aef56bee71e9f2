// Compares the crypto helpers with values computed independently by
// testdata/make_crypto_vectors.py (Python standard library only).
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/deflate.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/pkce.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-utils/codec.h"
#include "drel-utils/json.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// Looks in the directory named by DREL_TEST_DATA, or in the working directory when that is unset.
utils::json::Value load_vectors() {
  const char* dir = std::getenv("DREL_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : ".") + "/crypto_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto value = utils::json::parse_strict(text.str());
  // ADD_FAILURE records the error and lets the function go on to return a value; gtest's fatal
  // assertions need a void function. The caller then gets a default value.
  if (!value) ADD_FAILURE() << "crypto_vectors.json: " << value.error().text();
  return value ? *value : utils::json::Value();
}

// The text must be lower-case hex of a whole key, since both results are dereferenced directly.
SecretKey key_from_hex(const std::string& hex) { return *SecretKey::from(*utils::hex_decode_lower(hex)); }

TEST(CryptoVectors, KeysSubkeysAndNames) {
  auto doc = load_vectors();
  // Stops here if loading failed, before the loop indexes into a document without keys.
  ASSERT_TRUE(doc.contains("keys"));
  // A fixed count keeps a shortened vector file from passing with fewer rounds of the loop.
  ASSERT_EQ(doc["keys"].size(), 3u);
  for (const auto& v : doc["keys"]) {
    SecretKey master = key_from_hex(v["master_hex"]);
    // Kept in a variable because the object names below are derived with this subkey, not with the
    // master key.
    SecretKey files = derive_subkey(master, SubkeyPurpose::Files);
    EXPECT_EQ(utils::hex_encode(files.view()), v["files_subkey_hex"]);
    EXPECT_EQ(utils::hex_encode(derive_subkey(master, SubkeyPurpose::DeviceRecord).view()),
              v["device_record_subkey_hex"]);
    EXPECT_EQ(key_check_text(master), v["key_check"]);
    EXPECT_TRUE(verify_key_check(v["key_check"].get<std::string>(), master));
    // Each direction is compared with the file's own value; a plain round trip would miss a
    // mistake that writing and reading share.
    EXPECT_EQ(sync_key_to_text(master), v["key_text"]);
    EXPECT_EQ(sync_key_from_text(v["key_text"].get<std::string>()), master);
    EXPECT_EQ(key_from_base64(v["master_base64"].get<std::string>()), master);
    EXPECT_EQ(key_to_base64(master), v["master_base64"]);
    utils::Bytes content = *utils::hex_decode_lower(v["content_hex"].get<std::string>());
    std::string hash = utils::sha256_hex(content);
    EXPECT_EQ(hash, v["content_hash"]);
    EXPECT_EQ(object_name(files, hash), v["object_name"]);
    std::string upper = hash;  // not lower-case hex: the text's own bytes are named
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(object_name(files, upper), v["object_name_of_upper_hex"]);
    // The empty hash text has a name of its own too, and it must match the independent value.
    EXPECT_EQ(object_name(files, ""), v["object_name_of_empty"]);
  }
}

TEST(CryptoVectors, PkceChallenge) {
  auto doc = load_vectors();
  EXPECT_EQ(pkce_challenge(doc["pkce"]["verifier"].get<std::string>()), doc["pkce"]["challenge"]);
}

TEST(CryptoVectors, InflatesPythonsRawDeflate) {
  auto doc = load_vectors();
  utils::Bytes plain = *utils::hex_decode_lower(doc["raw_deflate"]["plain_hex"].get<std::string>());
  utils::Bytes deflated = *utils::hex_decode_lower(doc["raw_deflate"]["deflated_hex"].get<std::string>());
  EXPECT_EQ(inflate_raw(deflated, plain.size()), plain);
  // The second argument limits the output size: the exact length succeeds, and one byte less must
  // give no result instead of a shortened one.
  EXPECT_FALSE(inflate_raw(deflated, plain.size() - 1));
}

}  // namespace
}  // namespace drel::sync
