#include "drel-utils/md5.h"

#include <gtest/gtest.h>

#include "drel-utils/codec.h"

namespace drel::utils {
namespace {

// RFC 1321's own test values, in the base64 form uploads carry.
TEST(Md5, MatchesTheReferenceDigests) {
  EXPECT_EQ(base64_encode(md5(as_bytes(""))), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(base64_encode(md5(as_bytes("abc"))), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(hex_encode(md5(as_bytes("message digest"))), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
}  // namespace drel::utils
