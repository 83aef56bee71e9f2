#include "causal_oracle.h"

#include <gtest/gtest.h>

namespace drel::test {
namespace {

// a and b each move the same bytes into n.txt on their own. b's user sees those bytes, which
// b wrote itself, so b's later change does not know a's move, still unpublished: the two are
// concurrent, and a's value keeping the file is a conflict settled one way, not a stale value.
TEST(CausalOracle, BytesTwoDevicesWroteEachTellOnlyOfTheWriteThatCouldReachTheDevice) {
  CausalOracle oracle;
  oracle.set("pc-a", "n.txt", "", "tok1");
  oracle.set("pc-b", "n.txt", "", "tok1");
  oracle.observe("pc-b", {{"n.txt", "tok1"}});
  oracle.set("pc-b", "n.txt", "", "tok2");
  std::vector<std::string> why;
  OracleFigures figures = oracle.judge({{"pc-a", {{"n.txt", "tok1"}}}, {"pc-b", {{"n.txt", "tok1"}}}}, &why);
  EXPECT_EQ(figures.stale, 0u) << (why.empty() ? "" : why.front());

  // Once a's move is published, b's user may have seen a's copy: a later change of b knows it.
  oracle.synced("pc-a");
  oracle.observe("pc-b", {{"n.txt", "tok1"}});
  oracle.set("pc-b", "n.txt", "", "tok3");
  why.clear();
  figures = oracle.judge({{"pc-a", {{"n.txt", "tok1"}}}, {"pc-b", {{"n.txt", "tok1"}}}}, &why);
  EXPECT_GT(figures.stale, 0u);
}

}  // namespace
}  // namespace drel::test
