#pragma once
// Why rounds stopped until the user acts. The halt is kept by kind, with what each kind needs
// (the mass deletion's counts, the device id); its sentence is made only where it is shown or
// written into "state.json", and a stored sentence is read back into its kind once, there.
#include <string>
#include <string_view>

#include "drel-sync/errors/sync_error.h"

namespace drel::sync_service {

inline constexpr std::string_view kGroupJoinHaltText = "加入设备组未完成，请重试";

struct Halt {
  enum class Kind {
    Error,                // an error that retrying alone cannot fix (a refused login, a wrong key, …)
    MassDeletion,         // the round would delete most synced files: until confirmed or a manual round
    DeviceIdInUse,        // another installation publishes under this device id: until it is changed
    GroupJoinUnfinished,  // a group join left the settings half adopted: only the group commands lift it
  };

  Kind kind = Kind::Error;
  // Error: its user text; DeviceIdInUse: the device id; MassDeletion: empty, or a stored
  // sentence in another wording, kept as it was read.
  std::string text;
  sync::MassDeletion counts;  // MassDeletion with an empty text only

  static Halt error(std::string user_text) { return {Kind::Error, std::move(user_text), {}}; }
  static Halt mass_deletion(sync::MassDeletion counts) { return {Kind::MassDeletion, {}, counts}; }
  static Halt device_id_in_use(std::string id) { return {Kind::DeviceIdInUse, std::move(id), {}}; }
  static Halt group_join_unfinished() { return {Kind::GroupJoinUnfinished, {}, {}}; }

  bool operator==(const Halt&) const = default;
};

// The sentence shown to the user and stored in "state.json".
std::string halt_text(const Halt& halt);

// A stored sentence read back into its kind: the group join's and the device-id sentences as
// written; the mass deletion by its pause mark or the guard's own head (its counts are the
// first two numbers of this service's sentence or of the guard's; another wording is kept as it
// is); anything else is an error halt with that text.
Halt halt_from_text(std::string_view text);

// The halt a failed round sets when its error is not one to wait out: the guard's mass
// deletion, the device id in use, or an error halt with the error's user text.
Halt halt_for(const sync::SyncError& error);

// The user text of a round's failure: the halt's sentence for the mass-deletion guard, the
// error's user text otherwise.
std::string round_failure_text(const sync::SyncError& error);

}  // namespace drel::sync_service
