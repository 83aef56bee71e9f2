/*
 * Records a round's results in its lists of changes, local-only copies and conflicts, while the
 * contents themselves go to `round.held` and are named there by id. A joined version passes
 * through the same `add` as other changes, and its set-aside file through `keep_copy`. An error
 * returns at once, but whatever was recorded before it stays in the round.
 */
#include "drel-sync/engine/change_records.h"

#include "drel-sync/engine/conflict_copy.h"
#include "drel-sync/engine/conflict_names.h"

namespace drel::sync::detail {

SyncResult<std::optional<utils::Bytes>> ChangeRecords::local(const std::string& key) {
  auto bytes = read_local_as_scanned(round, key);
  // An error or an empty result passes through unchanged; only bytes actually read are kept as a
  // possible merge base.
  if (bytes && *bytes) remember(key, **bytes);
  return bytes;
}

SyncResult<HeldContents::Id> ChangeRecords::hold(utils::Bytes bytes) {
  auto id = round.held->hold(std::move(bytes));
  if (!id) return std::unexpected(SyncError::local(id.error()));
  return *id;
}

void ChangeRecords::remember(const std::string& key, const utils::Bytes& bytes) const {
  if (round.environment.base_cache) round.environment.base_cache->keep(key, bytes);
}

SyncResult<void> ChangeRecords::add(std::string key, Entry entry, std::optional<utils::Bytes> write,
                                    UploadSource upload, bool delete_local) {
  std::optional<HeldContents::Id> held;
  if (write) {
    // Must come before the move into `hold`, which gives the bytes away.
    remember(key, *write);
    auto id = hold(std::move(*write));
    if (!id) return std::unexpected(id.error());
    held = *id;
  }
  // Held rather than written: the folder is only written after the manifest is out.
  round.changes.push_back({std::move(key), std::move(entry), held, upload, delete_local});
  return {};
}

SyncResult<std::string> ChangeRecords::keep_copy(const std::string& key, const std::string& device,
                                                 utils::Bytes content) {
  auto name = conflict_copy_name(key, *round.keys, round.store, device, utc_date_text(round.options.now), content,
                                 round.copy_keys);
  if (!name) return name;
  // Later calls hand this set to `conflict_copy_name`, so it has to include names picked earlier
  // in the round.
  round.copy_keys.insert(*name);
  auto id = hold(std::move(content));
  if (!id) return std::unexpected(id.error());
  round.local_only_copies.emplace_back(*name, *id);
  return name;
}

SyncResult<void> ChangeRecords::add_joined(const std::string& key, utils::Bytes text, const History& absorbed,
                                           std::optional<utils::Bytes> aside) {
  // Hashed before `text` is moved from. The key must have a local hash, since `at` throws
  // otherwise.
  ContentHash hash = ContentHash::of(text);
  bool same = hash == round.local_hashes.at(key);
  std::optional<utils::Bytes> write;
  if (!same) write = std::move(text);
  auto added = add(key, versions.new_own(key, hash, absorbed), std::move(write),
                   same ? UploadSource::LocalFile : UploadSource::Written);
  // Returns the failure, or the success when nothing was set aside.
  if (!added || !aside) return added;
  auto copy = keep_copy(key, round.own, std::move(*aside));
  if (!copy) return std::unexpected(copy.error());
  // The copy is the report: it holds the values the file does not.
  round.outcome.conflicts.push_back({key, {}, *copy});
  return {};
}

}  // namespace drel::sync::detail
