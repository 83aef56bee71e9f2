#pragma once
// The contributions the row rules read side by side: this device's own, parsed as it changes,
// and the peers', packed (read only).
#include <cstdint>
#include <functional>
#include <span>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/packed_contribution.h"

namespace drel::sync {

class ContributionView {
 public:
  // Implicit: a parsed or a packed contribution reads as a view wherever one is taken.
  ContributionView(const Contribution& parsed) : parsed_(&parsed) {}
  ContributionView(const PackedContribution& packed) : packed_(&packed) {}

  // Exactly one of the two is set.
  const Contribution* parsed() const { return parsed_; }
  const PackedContribution* packed() const { return packed_; }

  const Stamp& epoch() const { return parsed_ ? parsed_->epoch : packed_->epoch(); }
  // The stamp of the row's upsert or removal into `out`; false when there is none.
  bool upsert_stamp(const RowKey& row, Stamp& out) const;
  bool removal_stamp(const RowKey& row, Stamp& out) const;
  // The largest generation of the epoch and of every entry's stamp.
  std::uint64_t largest_gen() const;
  // Each upsert's or removal's row and stamp, in row order; they last until the next call.
  using EntrySink = std::function<void(const RowKey&, const Stamp&)>;
  void each_upsert(const EntrySink& take) const;
  void each_removal(const EntrySink& take) const;

 private:
  const Contribution* parsed_ = nullptr;
  const PackedContribution* packed_ = nullptr;
};

using ContributionRefs = std::span<const ContributionView>;

}  // namespace drel::sync
