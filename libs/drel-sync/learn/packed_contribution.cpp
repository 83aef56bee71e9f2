/*
 * Packs a contribution's entries into fixed records sorted by row, with their strings run together
 * in one byte buffer, and reads them back by offset. Entries must be appended in strictly
 * ascending row order on each side, because lookups are binary searches and the walk beside a
 * delta steps through both in order. The writing and the reading of the byte layout mirror each
 * other, so a change to one needs the same change in the other. Combining with a delta leaves both
 * inputs as they are and builds a new pack.
 */
#include "drel-sync/learn/packed_contribution.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace drel::sync {
namespace {

// A length below this takes one byte; a longer one the marker and four bytes.
constexpr unsigned char kLongLength = 0xFF;
// Set when the written key or text equals the row's own, which is then stored once and read back
// from the row.
constexpr unsigned char kKeyIsRowKey = 1;
constexpr unsigned char kTextIsRowText = 2;

// A length of 254 takes one byte. 255 already takes five, since its single byte would read as the
// marker.
void put_length(std::string& out, std::size_t length) {
  if (length < kLongLength) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(kLongLength);
  // The four bytes are in the machine's own order, as the reader copies them back, so the buffer
  // is fit for memory only and not for a file.
  const auto wide = static_cast<std::uint32_t>(length);
  out.append(reinterpret_cast<const char*>(&wide), sizeof wide);
}

void put_string(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out += text;
}

// Finds the first index, from `from` on, whose entry fails `is_before`. A start past the end is
// cut to the size, so it gives the size. The entries must have all those that pass before all
// those that fail.
template <class Entries>
std::size_t bound_of(const Entries& entries, std::size_t from, auto&& is_before) {
  from = std::min(from, entries.size());
  auto it = std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(), is_before);
  return static_cast<std::size_t>(it - entries.begin());
}

RowKeyView view_of(const RowKey& row) { return {row.first, row.second}; }

// In a walk over a packed base's entries of one kind and a delta's, whether the delta's entry
// comes next: its row is not above the base's (a row both hold takes the delta's entry).
template <class Map>
bool delta_comes_next(const PackedContribution& base, PackedContribution::Side side, std::size_t at,
                      typename Map::const_iterator delta, const Map& entries) {
  if (delta == entries.end()) return false;
  // With the base used up the delta's entry is taken without reading a row, which would lie past
  // the end.
  return at == base.size(side) || !(base.row(side, at) < view_of(delta->first));
}

void read_entry(const PackedContribution& packed, std::size_t at, Upsert& out) { packed.upsert(at, out); }
void read_entry(const PackedContribution& packed, std::size_t at, Removal& out) { packed.removal(at, out); }

// The entries of one kind of a packed base and of a delta's map, in row order, each row once:
// where both hold it, the delta's entry.
template <class Entry, class Take>
void walk_beside(const PackedContribution& base, PackedContribution::Side side, const std::map<RowKey, Entry>& delta,
                 Take take) {
  // Both are reused from one entry to the next to save allocations, so `take` must copy whatever
  // it wants to keep.
  RowKey row;
  Entry entry;
  auto next = delta.begin();
  for (std::size_t at = 0; at < base.size(side) || next != delta.end();) {
    if (delta_comes_next(base, side, at, next, delta)) {
      row = next->first;
      entry = next->second;
      // The base's entry of the same row is passed over here, or it would come out next as a
      // second entry. Base rows a, c beside delta rows b, c give a from the base, then b and c
      // from the delta.
      if (at < base.size(side) && base.row(side, at) == view_of(row)) ++at;
      ++next;
    } else {
      base.row_key(side, at, row);
      read_entry(base, at++, entry);
    }
    take(row, entry);
  }
}

}  // namespace

// The maps already iterate in ascending row order without repeats, as append needs. Nothing is
// dropped here, not even an entry stamped below the epoch.
PackedContribution::PackedContribution(const Contribution& parsed) : kind_(parsed.kind), epoch_(parsed.epoch) {
  upserts_.reserve(parsed.upserts.size());
  removals_.reserve(parsed.removals.size());
  for (const auto& [row, upsert] : parsed.upserts) append(row, upsert);
  for (const auto& [row, removal] : parsed.removals) append(row, removal);
  fit();
}

LearnResult<PackedContribution> PackedContribution::parse(LearnKind kind, std::string_view text) {
  PackedContribution packed(kind, {});
  // Room for every entry line at once: grown by doubling, a large contribution's entries would
  // be held up to three times over while they are moved.
  std::size_t upsert_lines = 0;
  std::size_t removal_lines = 0;
  // Looks at the character after each newline, which leaves out the header line, and stops at a
  // newline that ends the text. The counts only size the reservations, so a malformed line does no
  // harm here.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\n', at + 1)) {
    upsert_lines += text[at + 1] == '+' ? 1 : 0;
    removal_lines += text[at + 1] == '-' ? 1 : 0;
  }
  packed.upserts_.reserve(upsert_lines);
  packed.removals_.reserve(removal_lines);
  // A line packs into fewer bytes than it holds, unless its written key or text is not its row's.
  packed.bytes_.reserve(text.size());
  // Once false it stays false and nothing more is packed, but the walk goes on to the end so that
  // a broken line further down is still reported.
  bool in_order = true;
  auto epoch = walk_contribution(
      kind, text,
      [&](RowKey&& row, Upsert&& upsert) {
        in_order = in_order && packed.above_last(Side::Upserts, row);
        if (in_order) packed.append(row, upsert);
      },
      [&](RowKey&& row, Removal&& removal) {
        in_order = in_order && packed.above_last(Side::Removals, row);
        if (in_order) packed.append(row, removal);
      });
  if (!epoch) return std::unexpected(epoch.error());
  // A row written twice, or out of order: the parse settles which entry stands.
  if (!in_order) {
    // The half-filled pack is abandoned and the text read a second time into maps, which come out
    // sorted and with one entry a row.
    auto parsed = parse_contribution(kind, text);
    if (!parsed) return std::unexpected(parsed.error());
    return PackedContribution(*parsed);
  }
  packed.epoch_ = std::move(*epoch);
  packed.fit();
  return packed;
}

PackedContribution PackedContribution::combined_with(const Contribution& delta) const {
  PackedContribution out(kind_, std::max(epoch_, delta.epoch));
  out.upserts_.reserve(upserts_.size() + delta.upserts.size());
  out.removals_.reserve(removals_.size() + delta.removals.size());
  // Only an estimate of the strings the delta adds; the buffer grows if they need more.
  out.bytes_.reserve(bytes_.size() + (delta.upserts.size() + delta.removals.size()) * 32);
  // A delta upsert replaces the base's; a newer delta removal then drops the row's upsert.
  walk_beside(*this, Side::Upserts, delta.upserts, [&](const RowKey& row, const Upsert& upsert) {
    auto removal = delta.removals.find(row);
    // Only a strictly newer removal drops the upsert: with equal stamps the upsert stays, and the
    // row may then stand on both sides. The removals looked at are the delta's alone, as the
    // base's own were there beside its upserts before.
    if (removal != delta.removals.end() && upsert.stamp < removal->second.stamp) return;
    // The epoch is the later of the two, so a delta with a newer one also clears older entries of
    // the base. An entry stamped exactly at the epoch stays.
    if (!(upsert.stamp < out.epoch_)) out.append(row, upsert);
  });
  // A delta removal replaces the base's.
  walk_beside(*this, Side::Removals, delta.removals, [&](const RowKey& row, const Removal& removal) {
    if (!(removal.stamp < out.epoch_)) out.append(row, removal);
  });
  out.fit();
  return out;
}

void PackedContribution::fit() {
  upserts_.shrink_to_fit();
  removals_.shrink_to_fit();
  bytes_.shrink_to_fit();
}

// Strictly above, so a repeated row is refused just as one out of order is. Upserts and removals
// are judged apart, and lines of the two kinds may alternate freely.
bool PackedContribution::above_last(Side side, const RowKey& row) const {
  const auto& list = entries(side);
  return list.empty() || this->row(side, list.size() - 1) < view_of(row);
}

void PackedContribution::append(const RowKey& row, const Upsert& upsert) {
  // The offset has to be taken before the strings are packed, while the buffer's size is still
  // where this entry will start.
  upserts_.push_back({bytes_.size(), upsert.stamp.gen, upsert.count, stamp_text_index(upsert.stamp.text)});
  pack_strings(row, upsert.key, upsert.text, &upsert.extras);
}

void PackedContribution::append(const RowKey& row, const Removal& removal) {
  removals_.push_back({bytes_.size(), removal.stamp.gen, 0, stamp_text_index(removal.stamp.text)});
  pack_strings(row, removal.key, removal.text, nullptr);
}

// Writes a flags byte, the row's key and text, the written key and text where they differ, and for
// an upsert the number of extras and each of them. A row "b" with a 300-byte text, written key "B
// " and no extras takes 1 + 2 + 305 + 3 + 1 = 312 bytes.
void PackedContribution::pack_strings(const RowKey& row, std::string_view key, std::string_view text,
                                      const std::vector<std::string>* extras) {
  unsigned char flags = 0;
  if (key == row.first) flags |= kKeyIsRowKey;
  if (text == row.second) flags |= kTextIsRowText;
  bytes_ += static_cast<char>(flags);
  put_string(bytes_, row.first);
  put_string(bytes_, row.second);
  if (!(flags & kKeyIsRowKey)) put_string(bytes_, key);
  if (!(flags & kTextIsRowText)) put_string(bytes_, text);
  // A removal ends here without even a zero count, so its bytes must never be read as an upsert's.
  if (!extras) return;
  put_length(bytes_, extras->size());
  for (const std::string& extra : *extras) put_string(bytes_, extra);
}

// Gives the index of an equal text, adding it if it is new. Texts are only ever added at the end,
// so indexes already held in entries stay right.
std::uint32_t PackedContribution::stamp_text_index(const std::string& text) {
  // Stamps name the devices that made them: a handful per contribution, the last one most often.
  for (std::size_t i = stamp_texts_.size(); i > 0; --i) {
    if (stamp_texts_[i - 1] == text) return static_cast<std::uint32_t>(i - 1);
  }
  stamp_texts_.push_back(text);
  return static_cast<std::uint32_t>(stamp_texts_.size() - 1);
}

std::size_t PackedContribution::read_length(std::size_t& at) const {
  const auto first = static_cast<unsigned char>(bytes_[at++]);
  if (first != kLongLength) return first;
  std::uint32_t wide = 0;
  // Copied rather than read in place, because the bytes may start at any address and not an
  // aligned one.
  std::memcpy(&wide, bytes_.data() + at, sizeof wide);
  at += sizeof wide;
  return wide;
}

std::string_view PackedContribution::read_string(std::size_t& at) const {
  const std::size_t length = read_length(at);
  const std::string_view out(bytes_.data() + at, length);
  at += length;
  return out;
}

// The views point into the buffer and last only while it is neither changed nor destroyed. The
// order of the reads is the order of packing, each one moving the offset to the next string.
std::size_t PackedContribution::read_strings(const Entry& entry, Strings& out) const {
  std::size_t at = static_cast<std::size_t>(entry.at);
  const auto flags = static_cast<unsigned char>(bytes_[at++]);
  out.row_key = read_string(at);
  out.row_text = read_string(at);
  out.key = flags & kKeyIsRowKey ? out.row_key : read_string(at);
  out.text = flags & kTextIsRowText ? out.row_text : read_string(at);
  return at;
}

RowKeyView PackedContribution::row(Side side, std::size_t at) const {
  // The added one steps over the flags byte. Searches need only the row, which is why it comes
  // first in the layout.
  auto offset = static_cast<std::size_t>(entries(side)[at].at) + 1;
  const std::string_view key = read_string(offset);
  return {key, read_string(offset)};
}

std::size_t PackedContribution::lower_bound(Side side, const RowKey& row, std::size_t from) const {
  const RowKeyView wanted = view_of(row);
  const auto& list = entries(side);
  return bound_of(list, from, [&](const Entry& entry) {
    // The entry does not know its own index, so it is worked out from its address. This needs the
    // search to hand over the vector's own element and not a copy.
    return this->row(side, static_cast<std::size_t>(&entry - list.data())) < wanted;
  });
}

std::size_t PackedContribution::upper_bound(Side side, const RowKey& row, std::size_t from) const {
  const RowKeyView wanted = view_of(row);
  const auto& list = entries(side);
  return bound_of(list, from, [&](const Entry& entry) {
    return !(wanted < this->row(side, static_cast<std::size_t>(&entry - list.data())));
  });
}

std::size_t PackedContribution::find(Side side, const RowKey& row) const {
  const std::size_t at = lower_bound(side, row);
  // The size is checked first, since a row above all others has no entry to compare with.
  if (at == size(side) || this->row(side, at) != view_of(row)) return size(side);
  return at;
}

void PackedContribution::stamp(Side side, std::size_t at, Stamp& out) const {
  const Entry& entry = entries(side)[at];
  out.gen = entry.gen;
  out.text = stamp_texts_[entry.stamp_text];
}

void PackedContribution::upsert(std::size_t at, Upsert& out) const {
  const Entry& entry = upserts_[at];
  Strings strings;
  std::size_t offset = read_strings(entry, strings);
  out.key = strings.key;
  out.text = strings.text;
  out.stamp.gen = entry.gen;
  out.stamp.text = stamp_texts_[entry.stamp_text];
  out.count = entry.count;
  // Resizing also drops extras left in `out` by a longer entry read before.
  out.extras.resize(read_length(offset));
  for (std::string& extra : out.extras) extra = read_string(offset);
}

void PackedContribution::removal(std::size_t at, Removal& out) const {
  Strings strings;
  read_strings(removals_[at], strings);
  out.key = strings.key;
  out.text = strings.text;
  stamp(Side::Removals, at, out.stamp);
}

void PackedContribution::row_key(Side side, std::size_t at, RowKey& out) const {
  const RowKeyView view = row(side, at);
  out.first = view.first;
  out.second = view.second;
}

std::uint64_t PackedContribution::largest_gen() const {
  // Starting from the epoch gives a pack without entries its epoch's generation.
  std::uint64_t largest = epoch_.gen;
  for (const Entry& entry : upserts_) largest = std::max(largest, entry.gen);
  for (const Entry& entry : removals_) largest = std::max(largest, entry.gen);
  return largest;
}

Contribution PackedContribution::unpacked() const {
  Contribution out{kind_, epoch_, {}, {}};
  for (std::size_t i = 0; i < upserts_.size(); ++i) {
    RowKey row;
    row_key(Side::Upserts, i, row);
    // The map makes an empty entry under the row and the pack's strings are copied straight into
    // it.
    upsert(i, out.upserts[std::move(row)]);
  }
  for (std::size_t i = 0; i < removals_.size(); ++i) {
    RowKey row;
    row_key(Side::Removals, i, row);
    removal(i, out.removals[std::move(row)]);
  }
  return out;
}

bool PackedContribution::formats_as(std::string_view text) const {
  std::string line = contribution_header(kind_, epoch_);
  std::size_t at = 0;
  // Line by line, so a large text is never written out whole a second time.
  auto next_line_is = [&](const std::string& expected) {
    // The position moves only past text that matched, so it never exceeds the text's size, and a
    // text that ends early compares as different.
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
  };
  auto entries_written_as_text = [&](Side side, auto entry) {
    for (std::size_t i = 0; i < size(side); ++i) {
      read_entry(*this, i, entry);
      line.clear();
      append_entry_line(line, entry);
      if (!next_line_is(line)) return false;
    }
    return true;
  };
  // The header must be compared first, because the entry loops reuse `line`. The last check
  // refuses a text with anything left over after the final entry.
  return next_line_is(line) && entries_written_as_text(Side::Upserts, Upsert{}) &&
         entries_written_as_text(Side::Removals, Removal{}) && at == text.size();
}

}  // namespace drel::sync
