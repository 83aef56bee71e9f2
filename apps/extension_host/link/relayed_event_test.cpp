/*
 * Checks, by comparing pointers, that one relayed event hands out the same encoded members for
 * different grants that lead to the same form, and that a frame built from them equals the frame
 * of a separately filtered copy.
 */
#include "extension_host/link/relayed_event.h"

#include <gtest/gtest.h>

namespace drel::ext_host {
namespace {

// Each form of an event is encoded once and shared; its frame is the one the filtered copy
// would have had.
TEST(RelayedEvent, EachFormIsEncodedOnceAndShared) {
  const Msg key = KeyEvent{1, 2, "app", "a", {"shift"}, "letter", false, false};
  RelayedEvent shared(key);
  const CapabilitySet detail = capability_set({"key.detail"});
  const CapabilitySet class_only = capability_set({"key.class"});
  const EncodedMembers* whole = shared.members_for(detail);
  const EncodedMembers* trimmed = shared.members_for(class_only);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(trimmed, nullptr);
  EXPECT_NE(whole, trimmed);
  EXPECT_EQ(shared.members_for(detail), whole);
  // The added "mode" grant changes nothing in what a key event shows, so this mask must still lead
  // to the trimmed form.
  EXPECT_EQ(shared.members_for(class_only | capability_set({"mode"})), trimmed);
  // Both forms are already encoded by now, yet a grant that admits no key event must still get
  // null.
  EXPECT_EQ(shared.members_for(capability_set({"commit"})), nullptr);
  EXPECT_EQ(frame_of_members(*whole, 3, 1), encode_msg_frame({*filter_event_for_grant(key, detail), 3, 1}));
  EXPECT_EQ(frame_of_members(*trimmed, 4, 0), encode_msg_frame({*filter_event_for_grant(key, class_only), 4, 0}));

  RelayedEvent commit(CommitEvent{5, 0, "", "字", "", std::nullopt});
  EXPECT_EQ(commit.members_for(capability_set({"key.detail"})), nullptr);
  ASSERT_NE(commit.members_for(capability_set({"commit"})), nullptr);
  EXPECT_EQ(frame_of_members(*commit.members_for(capability_set({"commit"})), 9, 0),
            encode_msg_frame({commit.event(), 9, 0}));
}

}  // namespace
}  // namespace drel::ext_host
