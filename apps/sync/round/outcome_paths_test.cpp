/*
 * Builds an outcome from keys made by local_to_remote_key and checks that the conversion leads
 * back to the original paths.
 */
#include "sync/round/outcome_paths.h"

#include <gtest/gtest.h>

#include "drel-sync/keys/file_categories.h"

namespace drel::sync_service {
namespace {

TEST(OutcomePaths, StoreKeysBecomeUserFolderPaths) {
  sync::LocalNamespace space{"g1", sync::DeviceKind::Desktop};
  sync::RoundOutcome outcome;
  const std::string group_key = sync::local_to_remote_key("default.custom.yaml", space);
  outcome.uploaded = {group_key};
  outcome.conflicts = {{group_key, {}, sync::local_to_remote_key("a.conflict-x.yaml", space)}};
  // Group g1 cannot map this key, so it must come out unchanged and not vanish from the list.
  outcome.downloaded = {"groups/other/x.yaml"};  // another group's key has no path here
  keys_to_local_paths(outcome, space);
  EXPECT_EQ(outcome.uploaded, std::vector<std::string>{"default.custom.yaml"});
  EXPECT_EQ(outcome.conflicts[0].path, "default.custom.yaml");
  EXPECT_EQ(outcome.downloaded, std::vector<std::string>{"groups/other/x.yaml"});
}

}  // namespace
}  // namespace drel::sync_service
