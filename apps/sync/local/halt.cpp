/*
 * Turns a halt into the sentence that is shown and stored, and reads such a sentence back into a
 * halt. The two directions depend on each other: the reader rebuilds a sentence with the writer's
 * own functions and compares, so a wording changed on one side changes what the other recognises.
 * Sync errors enter through the last two functions, where mass-deletion counts are looked at
 * first.
 */
#include "sync/local/halt.h"

#include <charconv>
#include <optional>
#include <vector>

#include "drel-sync/errors/sync_error.h"
#include "drel-sync/errors/texts.h"
#include "drel-utils/fill.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

std::string device_id_text(const std::string& id) { return sync::user_text(sync::SyncError::device_id_in_use(id)); }

// The first two runs of digits, when there are two that fit.
std::optional<sync::MassDeletion> counts_in(std::string_view text) {
  // For "7/9/11" this ends up holding 7 and 9, and the scan stops before the 11. Bytes of
  // multi-byte characters lie outside '0' to '9', so they are stepped over one at a time.
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < text.size() && numbers.size() < 2;) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
    // A run too large for 64 bits gives up on the whole text, and the caller then keeps the
    // sentence as it stands.
    if (ec != std::errc()) return std::nullopt;
    numbers.push_back(n);
    i = static_cast<std::size_t>(end - text.data());
  }
  if (numbers.size() < 2) return std::nullopt;
  return sync::MassDeletion{numbers[0], numbers[1]};
}

}  // namespace

std::string halt_text(const Halt& halt) {
  switch (halt.kind) {
    case Halt::Kind::Error: return halt.text;
    case Halt::Kind::MassDeletion:
      if (!halt.text.empty()) return halt.text;
      return utils::fill(local_text::kMassDeleteHalt, halt.counts.deletions, halt.counts.synced,
                         local_text::kMassDeletePaused);
    case Halt::Kind::DeviceIdInUse: return device_id_text(halt.text);
    case Halt::Kind::GroupJoinUnfinished: return std::string(kGroupJoinHaltText);
  }
  return halt.text;
}

Halt halt_from_text(std::string_view text) {
  if (text == kGroupJoinHaltText) return Halt::group_join_unfinished();
  const std::string_view open = sync::error_text::kDeviceIdInUseOpen;
  const std::string_view close = sync::error_text::kDeviceIdInUseClose;
  // The length check keeps the opening and closing parts from overlapping in a short text, which
  // would make the substr length wrap around.
  if (text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close)) {
    std::string id(text.substr(open.size(), text.size() - open.size() - close.size()));
    // Taken as this kind only if writing the id out again gives the same text, so nothing of the
    // stored sentence is lost.
    if (device_id_text(id) == text) return Halt::device_id_in_use(std::move(id));
  }
  const bool guards_text = text.starts_with(sync::error_text::kMassDeleteHead);
  if (guards_text || text.find(local_text::kMassDeletePaused) != std::string_view::npos) {
    // The guard's own text is shown as this service's sentence once its counts are known.
    auto counts = counts_in(text);
    // The guard's text needs just two numbers. A text found by its pause mark must also equal the
    // sentence rebuilt from them; otherwise it is kept in its own wording.
    if (counts && (guards_text || halt_text(Halt::mass_deletion(*counts)) == text)) return Halt::mass_deletion(*counts);
    Halt kept = Halt::mass_deletion({});
    kept.text = std::string(text);
    return kept;
  }
  return Halt::error(std::string(text));
}

Halt halt_for(const sync::SyncError& error) {
  if (error.mass_deletion) return Halt::mass_deletion(*error.mass_deletion);
  if (error.kind == sync::SyncError::Kind::DeviceIdInUse) return Halt::device_id_in_use(error.text);
  return Halt::error(sync::user_text(error));
}

std::string round_failure_text(const sync::SyncError& error) {
  if (error.mass_deletion) return halt_text(Halt::mass_deletion(*error.mass_deletion));
  return sync::user_text(error);
}

}  // namespace drel::sync_service
