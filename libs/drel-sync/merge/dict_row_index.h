#pragma once
// The lines of one dictionary body grouped by row key, for a merge that looks every key up
// in three bodies. Built without an allocation per row, and small, since its memory is fresh
// for every merge: groups sit in one array in order of first appearance, the lines of a group
// are chained through one array of line numbers, and keys are found through one
// open-addressed table of group numbers.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/merge/dict_row_key.h"

namespace drel::sync {

class DictRowIndex {
 public:
  using Group = std::uint32_t;
  static constexpr Group kNone = UINT32_MAX;

  // Keeps a reference to `lines` (and keys point into them): they must outlive the index.
  explicit DictRowIndex(const std::vector<std::string_view>& lines);
  DictRowIndex(const DictRowIndex&) = delete;  // keys may point into `owned_`
  DictRowIndex& operator=(const DictRowIndex&) = delete;

  // Groups are numbered 0.. in order of their key's first appearance.
  Group groups() const { return static_cast<Group>(groups_.size()); }
  DictRowKey key(Group group) const { return DictRowKey(groups_[group].raw, groups_[group].text, groups_[group].hash); }
  // The group of `key`, or kNone.
  Group find(const DictRowKey& key) const;
  // Starts loading the table slot where a find of `key` begins: a merge that looks up many
  // keys asks for the slots of the next few while it works on the current one, so their
  // memory is not waited for one lookup at a time.
  void prefetch(const DictRowKey& key) const { __builtin_prefetch(&slots_[home_slot(key)]); }

  // True when both groups hold the same lines in the same order.
  bool same_lines(Group group, const DictRowIndex& other, Group other_group) const;
  std::string_view first_line(Group group) const { return (*lines_)[next_[groups_[group].last]]; }
  // Calls `visit` with each line of the group, in file order.
  template <class Visit>
  void for_each_line(Group group, Visit&& visit) const {
    const std::uint32_t last = groups_[group].last;
    for (std::uint32_t line = next_[last];; line = next_[line]) {
      visit((*lines_)[line]);
      if (line == last) return;
    }
  }

 private:
  struct GroupEntry {
    std::string_view text;  // of the key
    std::size_t hash;       // of the key
    std::uint32_t last;     // line number; the chain goes on from it to the first
    bool raw;
  };

  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  // The multiplication spreads hashes that differ only in a few bits over the whole word; the
  // table position comes from its high bits, the tag kept beside a group number from its low.
  static std::uint64_t spread(std::size_t hash) { return static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL; }
  std::size_t home_slot(const DictRowKey& key) const { return spread(key.hash) >> shift_; }
  // The slot where `key` is or would go.
  std::size_t slot_of(const DictRowKey& key) const;

  const std::vector<std::string_view>* lines_;
  std::vector<GroupEntry> groups_;
  // Per line: the next line of its group; the last line of a group leads back to its first.
  std::vector<std::uint32_t> next_;
  // Per slot: 32 bits of the key's hash above its group number, so that most slots of other
  // keys are passed over without reading their group; kEmpty where empty.
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;                 // a hash's home slot is its top bits
  std::deque<std::string> owned_;  // key texts that are not slices of a line
};

}  // namespace drel::sync
