/*
 * Checks the scan on a small tree with one token among binary bytes, one as a file name, one at
 * the end of a longer stretch, and one that is absent.
 */
#include "soak_store_scan.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/fake_core.h"

namespace drel::soak {
namespace {

TEST(SoakStoreScan, FindsTokensInBytesAndNamesButNotOthers) {
  test::TempDir dir("soak-scan");
  std::filesystem::create_directories(dir.path() / "lib/blobs");
  // The explicit lengths keep the zero byte, where a plain literal would stop.
  std::ofstream(dir.path() / "lib/blobs/x", std::ios::binary) << std::string("\x01\xff", 2) << "k = \"abcdef123456\"\n"
                                                              << std::string("\x00zz", 3);
  std::ofstream(dir.path() / "lib/qrstuv987654.txt", std::ios::binary) << "sealed";
  // Of these 15 characters, the last window, from offset 3, is the token.
  std::ofstream(dir.path() / "lib/y", std::ios::binary) << "xxabcdefghijkl9";  // inside a longer stretch
  const std::set<std::string> tokens = {"abcdef123456", "qrstuv987654", "bcdefghijkl9", "nowhere00000"};
  EXPECT_EQ(readable_tokens(dir.path(), tokens),
            (std::vector<std::string>{"abcdef123456", "bcdefghijkl9", "qrstuv987654"}));
}

}  // namespace
}  // namespace drel::soak
