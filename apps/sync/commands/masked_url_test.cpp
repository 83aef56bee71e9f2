/*
 * Runs one table of addresses through the masking and names the input of a failing row.
 */
#include "sync/commands/masked_url.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

// In the second row the credentials hold an "@" themselves, so cutting at the first one would leak
// "b:c".
TEST(MaskedUrl, HidesCredentialsOfTheAuthorityOnly) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://u:p@dav.example.com/dav/", "https://***@dav.example.com/dav/"},
           {"https://a@b:c@host/x", "https://***@host/x"},
           {"https://host/path@x", "https://host/path@x"},
           {"https://host?q=a@b", "https://host?q=a@b"},
           {"http://u@h", "http://***@h"},
           {"no scheme u:p@host", "no scheme u:p@host"},
           {"", ""},
       }) {
    EXPECT_EQ(masked_url(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace drel::sync_service
