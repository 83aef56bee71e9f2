/*
 * Keeps objects in an ordered map and lets a test steer how operations on them behave. A storage
 * operation goes first through enter or enter_fault, which logs it, runs the hook and looks for a
 * matching fault; only then does it lock again and touch the map. The mutex is not recursive and
 * guards all the state, so no method may call another locking one while holding it. The setters
 * and the direct accessors just take the lock, and so leave no trace in the log.
 */
#include "backends/memory_backend.h"

#include <algorithm>

namespace drel::test {

std::string_view storage_op_name(StorageOp op) {
  switch (op) {
    case StorageOp::List: return "list";
    case StorageOp::Get: return "get";
    case StorageOp::Put: return "put";
    case StorageOp::Remove: return "remove";
    case StorageOp::Stat: return "stat";
    case StorageOp::Probe: return "probe";
    case StorageOp::Presign: return "presign";
    case StorageOp::RaiseLevel: return "raise_level";
  }
  return "?";
}

std::optional<sync::StorageError> MemoryBackend::enter(StorageOp op, std::string_view key) {
  auto fault = enter_fault(op, key);
  if (!fault) return std::nullopt;
  return fault->error;
}

// The order matters: the operation is logged before the hook runs, so anything the hook does
// appears after it in the log, and faults are searched last, so one added by the hook already
// applies to this operation.
std::optional<MemoryBackend::Fault> MemoryBackend::enter_fault(StorageOp op, std::string_view key) {
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    log_.push_back({op, std::string(key)});
    // Copied so that it can be called without the lock; the hook may then use the backend or even
    // replace itself. Its own operations run the hook again, so it must guard against endless
    // recursion.
    hook = hook_;
  }
  if (hook) hook(op, key);
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The first matching rule in order of addition wins. For a listing the key is the requested
    // prefix, so a rule for "r/blobs/" does not stop list("r/").
    if (it->op != op || !key.starts_with(it->key_prefix)) continue;
    // Copied before the erase below destroys the rule. A count of 2 drops to 1 and stays, then
    // drops to 0 and is erased; a count that is not positive is left alone and lasts until
    // clear_faults.
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Needs the lock held by the caller. Turning reports off only masks the time; the stored one comes
// back when they are turned on again.
sync::ObjectEntry MemoryBackend::entry_of(const std::string& key, const StoredObject& object) const {
  return {key, object.bytes.size(), report_modified_ ? object.modified : std::nullopt};
}

sync::StorageResult<std::vector<sync::ObjectEntry>> MemoryBackend::list(std::string_view prefix) {
  if (auto error = enter(StorageOp::List, prefix)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  std::vector<sync::ObjectEntry> out;
  // Keys sharing a prefix are neighbours in the ordered map, so the walk starts at the first
  // candidate and stops at the first mismatch. The result is therefore sorted by key.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
    bool hidden = std::ranges::any_of(hidden_, [&](const std::string& h) { return it->first.starts_with(h); });
    if (!hidden) out.push_back(entry_of(it->first, it->second));
  }
  return out;
}

sync::StorageResult<std::optional<utils::Bytes>> MemoryBackend::get(std::string_view key) {
  if (auto error = enter(StorageOp::Get, key)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::optional<utils::Bytes>{};
  return std::optional<utils::Bytes>{it->second.bytes};
}

// Reads through get, which gives this call its log entry, hook and faults. The lock is free again
// while the sink runs, and the pieces point into the local copy, so they are valid only during the
// call. An object of 10000 bytes arrives as 4093, 4093 and 1814; an empty one returns true without
// calling the sink.
sync::StorageResult<bool> MemoryBackend::get_into(std::string_view key, const sync::ByteSink& sink) {
  auto got = get(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return false;
  constexpr std::size_t kPiece = 4093;
  const utils::ByteView bytes = **got;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    sink(bytes.subspan(at, std::min(kPiece, bytes.size() - at)));
  return true;
}

sync::StorageResult<void> MemoryBackend::put(std::string_view key, utils::ByteView bytes) {
  if (auto fault = enter_fault(StorageOp::Put, key)) {
    // Without a cut body an older object under the key survives; with one it is overwritten
    // although the put fails. A body of 5 bytes is cut to 2, and HalfAtFullLength pads those with
    // three zeros.
    if (fault->left == CutBody::None) return std::unexpected(fault->error);
    utils::Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    if (fault->left == CutBody::HalfAtFullLength) cut.resize(bytes.size(), 0);
    std::lock_guard lock(mutex_);
    objects_[std::string(key)] = StoredObject{std::move(cut), now_};
    return std::unexpected(fault->error);
  }
  std::lock_guard lock(mutex_);
  objects_[std::string(key)] = StoredObject{utils::Bytes(bytes.begin(), bytes.end()), now_};
  return {};
}

sync::StorageResult<void> MemoryBackend::remove(std::string_view key) {
  if (auto error = enter(StorageOp::Remove, key)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return {};
}

// Hidden prefixes affect listings only, so a hidden key is still found here and by get.
sync::StorageResult<std::optional<sync::ObjectEntry>> MemoryBackend::stat(std::string_view key) {
  if (auto error = enter(StorageOp::Stat, key)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::optional<sync::ObjectEntry>{};
  return std::optional<sync::ObjectEntry>{entry_of(it->first, it->second)};
}

sync::StorageResult<void> MemoryBackend::probe() {
  if (auto error = enter(StorageOp::Probe, "")) return std::unexpected(*error);
  return {};
}

bool MemoryBackend::wants_presign() const {
  std::lock_guard lock(mutex_);
  return wants_presign_;
}

sync::StorageResult<void> MemoryBackend::presign(std::span<const sync::PlannedTransfer> transfers) {
  // One log entry stands for the whole batch: only the first key is logged and matched against
  // faults, or an empty key when there are no transfers.
  std::string first = transfers.empty() ? std::string() : transfers.front().key;
  if (auto error = enter(StorageOp::Presign, first)) return std::unexpected(*error);
  return {};
}

// The requested levels are ignored; the answer is whatever set_level_refusal stored, by default
// nothing.
sync::StorageResult<std::optional<std::string>> MemoryBackend::raise_format_level(std::uint32_t, std::uint32_t) {
  if (auto error = enter(StorageOp::RaiseLevel, "")) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  return level_refusal_;
}

void MemoryBackend::set_now(std::int64_t now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

void MemoryBackend::advance(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
}

std::int64_t MemoryBackend::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void MemoryBackend::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void MemoryBackend::fail_next(StorageOp op, std::string key_prefix, sync::StorageError error, int times) {
  add_fault({op, std::move(key_prefix), std::move(error), times});
}

void MemoryBackend::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void MemoryBackend::hide_from_listing(std::string key_prefix) {
  std::lock_guard lock(mutex_);
  hidden_.push_back(std::move(key_prefix));
}

void MemoryBackend::show_everything_in_listings() {
  std::lock_guard lock(mutex_);
  hidden_.clear();
}

void MemoryBackend::set_report_modified(bool report) {
  std::lock_guard lock(mutex_);
  report_modified_ = report;
}

void MemoryBackend::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void MemoryBackend::set_wants_presign(bool wants) {
  std::lock_guard lock(mutex_);
  wants_presign_ = wants;
}

void MemoryBackend::set_level_refusal(std::optional<std::string> refusal) {
  std::lock_guard lock(mutex_);
  level_refusal_ = std::move(refusal);
}

std::vector<LoggedOp> MemoryBackend::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void MemoryBackend::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::size_t MemoryBackend::count(StorageOp op) const { return count(op, ""); }

std::size_t MemoryBackend::count(StorageOp op, std::string_view key_prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      log_, [&](const LoggedOp& logged) { return logged.op == op && logged.key.starts_with(key_prefix); }));
}

std::map<std::string, StoredObject> MemoryBackend::objects() const {
  std::lock_guard lock(mutex_);
  // Built from a range because the returned map has the default comparator, unlike objects_, whose
  // transparent one allows lookups by string_view.
  return {objects_.begin(), objects_.end()};
}

std::vector<std::string> MemoryBackend::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, object] : objects_) out.push_back(key);
  return out;
}

std::optional<utils::Bytes> MemoryBackend::peek(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.bytes;
}

void MemoryBackend::poke(std::string_view key, utils::ByteView bytes, std::optional<std::int64_t> modified) {
  std::lock_guard lock(mutex_);
  // Without a given time the object gets the current clock; to store one with no time, call
  // set_modified with nullopt afterwards.
  objects_[std::string(key)] = StoredObject{utils::Bytes(bytes.begin(), bytes.end()), modified ? modified : now_};
}

void MemoryBackend::set_modified(std::string_view key, std::optional<std::int64_t> modified) {
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) it->second.modified = modified;
}

void MemoryBackend::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
}

std::uint64_t MemoryBackend::total_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [key, object] : objects_) total += object.bytes.size();
  return total;
}

}  // namespace drel::test
