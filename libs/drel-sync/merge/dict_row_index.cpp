/*
 * Builds the groups in one pass over the lines, then answers lookups from them. For each line the
 * constructor asks slot_of for a table position: an empty slot starts a new group, a filled one
 * has the line added to the end of that group's chain. find goes through the same probe, so both
 * agree on where a key lives.
 */
#include "drel-sync/merge/dict_row_index.h"

#include <algorithm>
#include <array>
#include <bit>

namespace drel::sync {
namespace {

// How many lines ahead the table slot of a line's key is asked for while the index is built.
constexpr std::size_t kAhead = 8;

std::uint64_t tag_of(std::uint64_t spread_hash) { return spread_hash << 32; }
std::uint32_t group_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }

}  // namespace

DictRowIndex::DictRowIndex(const std::vector<std::string_view>& lines) : lines_(&lines), next_(lines.size()) {
  // At most half full, so a probe sequence stays short.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * lines.size(), 16));
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  // For 10 lines the capacity is 32: the shift is 59, and the top five bits of a spread hash give
  // a slot from 0 to 31. The prefetch below already needs this and slots_.
  shift_ = 64 - std::countr_zero(capacity);
  groups_.reserve(lines.size());
  // The keys of the next few lines are made ahead, their slots loading meanwhile.
  std::array<DictRowKey, kAhead> ahead;
  for (std::uint32_t line = 0; line < std::min(kAhead, lines.size()); ++line) {
    ahead[line] = dict_row_key(lines[line], owned_);
    prefetch(ahead[line]);
  }
  for (std::uint32_t line = 0; line < lines.size(); ++line) {
    // Copied out because the entry is refilled with the key eight lines on.
    const DictRowKey key = ahead[line % kAhead];
    if (line + kAhead < lines.size()) {
      ahead[line % kAhead] = dict_row_key(lines[line + kAhead], owned_);
      prefetch(ahead[line % kAhead]);
    }
    std::size_t slot = slot_of(key);
    if (slots_[slot] == kEmpty) {
      // The size read before push_back is the new group's number.
      slots_[slot] = tag_of(spread(key.hash)) | groups_.size();
      groups_.push_back(GroupEntry{key.text, key.hash, line, key.raw});
      next_[line] = line;
      continue;
    }
    GroupEntry& group = groups_[group_in(slots_[slot])];
    next_[line] = next_[group.last];
    next_[group.last] = line;
    group.last = line;
  }
}

std::size_t DictRowIndex::slot_of(const DictRowKey& key) const {
  const std::uint64_t spread_hash = spread(key.hash);
  const std::uint64_t tag = tag_of(spread_hash);
  // Ends because at least half the slots are empty.
  for (std::size_t slot = spread_hash >> shift_;; slot = (slot + 1) & mask_) {
    const std::uint64_t entry = slots_[slot];
    if (entry == kEmpty) return slot;
    if ((entry & ~std::uint64_t{UINT32_MAX}) != tag) continue;
    const GroupEntry& group = groups_[group_in(entry)];
    if (group.raw == key.raw && group.text == key.text) return slot;
  }
}

DictRowIndex::Group DictRowIndex::find(const DictRowKey& key) const {
  const std::uint64_t entry = slots_[slot_of(key)];
  return entry == kEmpty ? kNone : group_in(entry);
}

bool DictRowIndex::same_lines(Group group, const DictRowIndex& other, Group other_group) const {
  const std::uint32_t last = groups_[group].last;
  const std::uint32_t other_last = other.groups_[other_group].last;
  for (std::uint32_t i = next_[last], j = other.next_[other_last];; i = next_[i], j = other.next_[j]) {
    if ((*lines_)[i] != (*other.lines_)[j]) return false;
    // Chains of different length reach their ends at different steps, giving false.
    if (i == last || j == other_last) return i == last && j == other_last;
  }
}

}  // namespace drel::sync
