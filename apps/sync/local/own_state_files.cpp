/*
 * Holds one list of the names the service writes in its state folder and answers from it whether a
 * name is its own. Fixed names are compared as they are, while numbered copies and random
 * temporaries are recognised by their form. The exclusions for a shared user folder are split the
 * same way: fixed names become prefixes, and the other forms are left to a matching function. A
 * new state file therefore has to be declared in the list with the temporaries its writer makes.
 */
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
  // Replaced through one fixed temporary ("usage.json" through "usage.tmp").
  auto with_fixed_temp = [&](std::string_view name) {
    exact(std::string(name));
    exact(platform::fixed_temp_path(name).filename().string());
  };
  // Replaced through unique temporaries beside it.
  auto with_unique_temps = [&](std::string_view name) {
    exact(std::string(name));
    names.push_back({std::string(name), UniqueTemporary});
  };

  with_unique_temps(kStateFileName);
  exact(std::string(kStateBadFileName));
  with_unique_temps(kSecretsFileName);
  names.push_back({std::string(kSecretsFileName), DamagedCopy});
  with_fixed_temp(kUsageFileName);
  with_fixed_temp(kSettingsFileName);
  with_unique_temps(kHashCacheFileName);
  // The learning-data states, their temporaries and peer mirrors all inside.
  exact(std::string(sync::kLearnFolderName));
  with_fixed_temp(kApplyRecordFile);
  // The journal's second file is replaced through a temporary too, so this adds both
  // "apply-record-began" and "apply-record-began.tmp".
  with_fixed_temp(std::string(kApplyRecordFile) + std::string(sync::FileApplyJournal::kBeganSuffix));
  with_fixed_temp(kCollectionMemoFile);
  with_fixed_temp(kOwnPublicationFile);
  with_fixed_temp(kUnfinishedPutsFile);
  exact(std::string(kMergeBasesFolder));
  // Downloads held on disk until a round's batch writes them.
  names.push_back({std::string(sync::kSpillPrefix), HeldContent});
  return names;
}

bool has_form(const OwnStateName& own, std::string_view name) {
  using enum OwnStateName::Form;
  switch (own.form) {
    case Exact: return name == own.text;
    // The match yields the name of the file a temporary was made beside, which must be this
    // entry's. A temporary of "notes.txt" has the right shape but belongs to no entry here.
    case UniqueTemporary: return platform::match_temp_sibling_name(name, platform::kTempSuffix) == own.text;
    case DamagedCopy: return platform::is_damaged_copy_name(name, own.text);
    // The full shape of the name is checked, not just the beginning held in the entry's text, so a
    // user's file that merely shares the prefix is not claimed.
    case HeldContent: return sync::is_spill_file_name(name);
  }
  return false;
}

// The service's names that are not fixed: numbered copies and temporaries.
bool is_own_family_name(std::string_view name) {
  return std::ranges::any_of(own_state_names(), [&](const OwnStateName& own) {
    // Exact names are passed over because own_state_exclusions lists them as prefixes.
    return own.form != OwnStateName::Form::Exact && has_form(own, name);
  });
}

}  // namespace

const std::vector<OwnStateName>& own_state_names() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later lookups do not build the list again.
  static const std::vector<OwnStateName> names = declare_own_state_names();
  return names;
}

bool is_own_state_entry(std::string_view name) {
  return std::ranges::any_of(own_state_names(), [&](const OwnStateName& own) { return has_form(own, name); });
}

sync::ExcludedPaths own_state_exclusions() {
  // The matcher is a plain function with nothing captured, so it reaches the list through
  // own_state_names() itself.
  sync::ExcludedPaths paths({}, &is_own_family_name);
  for (const OwnStateName& own : own_state_names()) {
    if (own.form == OwnStateName::Form::Exact) paths.prefixes.push_back(own.text);
  }
  return paths;
}

}  // namespace drel::sync_service
