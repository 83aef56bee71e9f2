#pragma once
// Folder changes as the test tells them: arming succeeds unless refused, and the paths stay
// unchanged until the test reports a change (an event or a lost queue alike).
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "drel-platform/folder_changes.h"

namespace drel::platform::testing {

class ScriptedFolderChanges final : public FolderChanges {
 public:
  bool arm(std::span<const std::filesystem::path> paths) override {
    ++arms;
    if (on_arm) std::exchange(on_arm, {})();
    armed = !refuse_arm;
    watched.assign(paths.begin(), paths.end());
    if (!armed) watched.clear();
    return armed;
  }
  bool unchanged() override {
    ++reads;
    if (armed && report_change) armed = false;
    report_change = false;
    return armed;
  }
  void disarm() override {
    armed = false;
    watched.clear();
  }

  std::function<void()> on_arm;  // run once, by the next arm, before it watches
  bool refuse_arm = false;
  bool report_change = false;  // the next read finds an event
  bool armed = false;
  int arms = 0;
  int reads = 0;
  std::vector<std::filesystem::path> watched;
};

}  // namespace drel::platform::testing
