#include "sync/local/own_state_files.h"

#include <algorithm>

#include "drel-platform/atomic_file.h"
#include "drel-platform/protected_store.h"
#include "drel-sync/engine/apply_journal.h"
#include "drel-sync/engine/held_contents.h"
#include "drel-sync/learn/learn_state_file.h"

namespace drel::sync_service {
namespace {

std::vector<OwnStateName> declare_own_state_names() {
  using enum OwnStateName::Form;
  std::vector<OwnStateName> names;
  auto exact = [&](std::string name) { names.push_back({std::move(name), Exact}); };
  auto beginning = [&](std::string text) { names.push_back({std::move(text), Beginning}); };
  // Replaced through one fixed temporary ("usage.json" through "usage.tmp").
  auto with_fixed_temp = [&](std::string_view name) {
    exact(std::string(name));
    exact(platform::fixed_temp_path(name).filename().string());
  };
  // Replaced through unique temporaries beside it.
  auto with_unique_temps = [&](std::string_view name) {
    exact(std::string(name));
    beginning(platform::temp_sibling_prefix(name));
  };

  with_unique_temps(kStateFileName);
  exact(std::string(kStateBadFileName));
  with_unique_temps(kSecretsFileName);
  // A damaged secrets file is kept aside as "secrets.bin.bad", then "secrets.bin.bad.1", …
  const std::string damaged = std::string(kSecretsFileName) + std::string(platform::kDamagedCopySuffix);
  exact(damaged);
  beginning(damaged + ".");
  with_fixed_temp(kUsageFileName);
  with_fixed_temp(kSettingsFileName);
  with_unique_temps(kHashCacheFileName);
  // The learning-data states, their temporaries and peer mirrors all inside.
  exact(std::string(sync::kLearnFolderName));
  with_fixed_temp(kApplyRecordFile);
  with_fixed_temp(std::string(kApplyRecordFile) + std::string(sync::FileApplyJournal::kBeganSuffix));
  with_fixed_temp(kCollectionMemoFile);
  with_fixed_temp(kOwnPublicationFile);
  with_fixed_temp(kUnfinishedPutsFile);
  exact(std::string(kMergeBasesFolder));
  // Downloads held on disk until a round's batch writes them.
  beginning(std::string(sync::kSpillPrefix));
  return names;
}

}  // namespace

const std::vector<OwnStateName>& own_state_names() {
  static const std::vector<OwnStateName> names = declare_own_state_names();
  return names;
}

bool is_own_state_entry(std::string_view name) {
  return std::ranges::any_of(own_state_names(), [&](const OwnStateName& own) {
    return own.form == OwnStateName::Form::Exact ? name == own.text : name.starts_with(own.text);
  });
}

sync::ExcludedPaths own_state_exclusions() {
  sync::ExcludedPaths paths;
  for (const OwnStateName& own : own_state_names()) {
    (own.form == OwnStateName::Form::Exact ? paths.prefixes : paths.beginnings).push_back(own.text);
  }
  return paths;
}

}  // namespace drel::sync_service
