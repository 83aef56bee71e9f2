/*
 * Checks the one-shot hash against known digests and the streaming hash against the one-shot one.
 */
#include "drel-utils/sha256.h"

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

TEST(Sha256, KnownDigestsAndStreamingAgree) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update(as_bytes("a"));
  // An empty chunk in mid-stream must leave the digest unchanged.
  streamed.update({});
  streamed.update(as_bytes("bc"));
  EXPECT_EQ(streamed.finish_hex(), sha256_hex(as_bytes("abc")));
}

}  // namespace
}  // namespace drel::utils
