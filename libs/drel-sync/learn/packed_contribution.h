#pragma once
// A contribution held for reading only, packed: a peer's mirror is merged with the others but
// never changed, and parsed into maps each entry costs about ten times the bytes of its line.
// Here an entry is a fixed record (its stamp's generation and count) in row order, its strings
// in one buffer, and the few distinct stamp texts held once.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-sync/learn/contribution.h"

namespace drel::sync {

using RowKeyView = std::pair<std::string_view, std::string_view>;

class PackedContribution {
 public:
  enum class Side { Upserts, Removals };

  explicit PackedContribution(const Contribution& parsed);
  // What parse_contribution gives, with its errors, packed as the text is read: a text whose
  // entries of each kind come in ascending row order is never held parsed.
  static LearnResult<PackedContribution> parse(LearnKind kind, std::string_view text);
  // combine_contributions of this one as the base and `delta`.
  PackedContribution combined_with(const Contribution& delta) const;

  LearnKind kind() const { return kind_; }
  const Stamp& epoch() const { return epoch_; }
  std::size_t size(Side side) const { return entries(side).size(); }

  // The entry's row, as views into the pack.
  RowKeyView row(Side side, std::size_t at) const;
  // The first entry at or above `row`, from `from` on (the size when there is none).
  std::size_t lower_bound(Side side, const RowKey& row, std::size_t from = 0) const;
  // The first entry above `row`, from `from` on.
  std::size_t upper_bound(Side side, const RowKey& row, std::size_t from = 0) const;
  // The entry of `row`, or the size when there is none.
  std::size_t find(Side side, const RowKey& row) const;

  // The entry's stamp, or the whole entry, into `out` (its strings reuse their buffers).
  void stamp(Side side, std::size_t at, Stamp& out) const;
  void upsert(std::size_t at, Upsert& out) const;
  void removal(std::size_t at, Removal& out) const;
  void row_key(Side side, std::size_t at, RowKey& out) const;

  // The largest generation of the epoch and of every entry's stamp.
  std::uint64_t largest_gen() const;
  // The contribution parsed again, as it was packed.
  Contribution unpacked() const;
  // Whether `text` is exactly format_contribution of this contribution.
  bool formats_as(std::string_view text) const;

 private:
  struct Entry {
    std::uint64_t at;  // where its strings start in `bytes_`
    std::uint64_t gen;
    std::uint64_t count;       // upserts only
    std::uint32_t stamp_text;  // index into `stamp_texts_`
  };
  // The strings of an entry before its extras.
  struct Strings {
    std::string_view row_key, row_text, key, text;
  };

  PackedContribution(LearnKind kind, Stamp epoch) : kind_(kind), epoch_(std::move(epoch)) {}
  const std::vector<Entry>& entries(Side side) const { return side == Side::Upserts ? upserts_ : removals_; }
  // Each kind's entries are appended in strictly ascending row order.
  void append(const RowKey& row, const Upsert& upsert);
  void append(const RowKey& row, const Removal& removal);
  // Gives back the room reserved beyond what the entries took.
  void fit();
  // Whether `row` may be appended after the last entry of that kind.
  bool above_last(Side side, const RowKey& row) const;
  void pack_strings(const RowKey& row, std::string_view key, std::string_view text,
                    const std::vector<std::string>* extras);
  std::uint32_t stamp_text_index(const std::string& text);
  std::size_t read_length(std::size_t& at) const;
  std::string_view read_string(std::size_t& at) const;
  // Where the entry's extras start.
  std::size_t read_strings(const Entry& entry, Strings& out) const;

  LearnKind kind_;
  Stamp epoch_;
  std::vector<Entry> upserts_;
  std::vector<Entry> removals_;
  std::string bytes_;
  std::vector<std::string> stamp_texts_;
};

}  // namespace drel::sync
