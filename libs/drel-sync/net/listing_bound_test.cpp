/*
 * Checks that each limit of a listing admits its exact value and refuses the next step. Every
 * block builds a fresh bound with tiny limits, because the totals carry over from call to call.
 */
#include "drel-sync/net/listing_bound.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Limits not named here keep their defaults, so they stay out of reach of these few calls.
constexpr ListingLimits kSmall{.max_objects = 2, .max_key_bytes = 10, .max_folders = 2, .max_depth = 3};

TEST(ListingBound, EachLimitHoldsUpToItsValueAndFailsPastIt) {
  {
    ListingBound bound(kSmall);
    EXPECT_EQ(bound.add_object("a"), ListingOverflow::None);
    EXPECT_EQ(bound.add_object("b"), ListingOverflow::None);
    EXPECT_EQ(bound.add_object("c"), ListingOverflow::Objects);
  }
  {
    // Objects, cursors and folder names all count as key text.
    ListingBound bound(kSmall);
    // 4 + 3 + 3 bytes reach the limit of 10 exactly; the single "k" makes 11.
    EXPECT_EQ(bound.add_object("abcd"), ListingOverflow::None);
    EXPECT_EQ(bound.add_key_text("efg"), ListingOverflow::None);
    EXPECT_EQ(bound.add_folder("hij", 1), ListingOverflow::None);
    EXPECT_EQ(bound.add_key_text("k"), ListingOverflow::KeyText);
  }
  {
    ListingBound bound(kSmall);
    // An empty name adds no key text but still counts as a folder.
    EXPECT_EQ(bound.add_folder("", 0), ListingOverflow::None);
    EXPECT_EQ(bound.add_folder("a", 1), ListingOverflow::None);
    EXPECT_EQ(bound.add_folder("b", 1), ListingOverflow::Folders);
  }
  {
    ListingBound bound(kSmall);
    EXPECT_EQ(bound.add_folder("a/b/c", 3), ListingOverflow::None);
    // These 7 bytes on top of the 5 before would also pass the key text limit of 10, but depth is
    // checked first.
    EXPECT_EQ(bound.add_folder("a/b/c/d", 4), ListingOverflow::Depth);
  }
}

TEST(ListingBound, EmptyPagesInARowAndRequestsInAllEndAListing) {
  {
    // Two pages in a row without an object end it before the next request; one with an object
    // starts the count again.
    ListingBound bound({.max_empty_pages = 2});
    EXPECT_EQ(bound.add_request(), ListingOverflow::None);
    EXPECT_EQ(bound.add_request(), ListingOverflow::None);
    EXPECT_EQ(bound.add_object("a"), ListingOverflow::None);
    EXPECT_EQ(bound.add_request(), ListingOverflow::None);
    // The object made the third request reset the run to 0; this one raises it to 1 and the next
    // to 2, the limit.
    EXPECT_EQ(bound.add_request(), ListingOverflow::None);
    EXPECT_EQ(bound.add_request(), ListingOverflow::EmptyPages);
  }
  {
    ListingBound bound({.max_requests = 2});
    for (const char* key : {"a", "b"}) {
      EXPECT_EQ(bound.add_request(), ListingOverflow::None);
      EXPECT_EQ(bound.add_object(key), ListingOverflow::None);
    }
    EXPECT_EQ(bound.add_request(), ListingOverflow::Requests);
  }
}

}  // namespace
}  // namespace drel::sync
