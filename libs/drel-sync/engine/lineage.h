#pragma once
// Recorded ancestry of file versions. Versions form a graph, but an entry only carries a
// flat history: its "absorbed" list followed by its "base", oldest first. These helpers keep
// such lists honest (no repeats, never an old hash after one of its descendants, the newest
// 64 at most) and find the base a three-way merge may start from: a newest ancestor common
// to both sides, or an answer that says none can be trusted.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/manifest.h"

namespace drel::sync {

using History = std::vector<ContentHash>;

// How many hashes a written history keeps (the newest ones).
inline constexpr std::size_t kHistoryLimit = 64;

// The hashes `entry` was made from or took in: its "absorbed" list, then its "base", never its
// own hash.
History history_of(const Entry& entry);

// A version's history followed by its own hash: everything it descends from, itself last.
History lineage_through(const Entry& entry);

// True when `entry`'s content already stood at an earlier point of its key's history (the
// same bytes written again, or made anew after that version was deleted). Such an entry
// lists its own hash among its absorbed ones, and a version that names the hash may have
// been made from the earlier one.
bool repeats_content(const Entry& entry);

// The "absorbed" list for a version with `hash` that took in `list`: without the version's
// own hash, the newest `kHistoryLimit`, and, when `repeats`, the own hash last as the mark.
History absorbed_list(History list, const ContentHash& hash, bool repeats);

// True when `version` is known to have been made from `ancestor`, directly or through later
// versions: it names the ancestor's hash, and when the ancestor repeats an earlier content, it
// also holds the newest version the ancestor came after (else it may have been made from the
// earlier version with the same bytes; a repeated content with no history before it proves
// nothing).
bool made_from(const Entry& version, const Entry& ancestor);

// The "absorbed" list `absorbed` naming `hash` as a version kept beside the one it is written
// for: the hash alone, never the versions before it, last among the newest (a full list gives
// up its oldest hash), unless it is there already. A version that takes another's place
// without holding its values names it so, that the other stops being a head. Versions are
// kept apart only where a content no merge reads meets another; where the named version is
// that content, no merge starts from it (`merge_reads`), so the name claims none of its values.
History named_beside(History absorbed, const ContentHash& hash);

// The "absorbed" list `absorbed` naming `hash` as a version made beside the versions it lists,
// not after them: first (the oldest hash dropped when the list is full), unless it is there
// already. A version kept in place of another that reads, without holding its values, names it
// so: a merge with a version made from that one then finds no single newest version both come
// from, and keeps every item of both instead of taking older values for changes. (The mark
// lasts while the hash stays in the list.)
History named_before_line(History absorbed, const ContentHash& hash);

// Appends the hashes of `more` that `list` does not hold yet, in order; "" never enters.
void append_new(History& list, const History& more);
void append_new(History& list, const ContentHash& hash);

// The newest `kHistoryLimit` hashes of `list`.
History cut_to_limit(History list);

// True when `hash` is `entry`'s own hash or one of its history.
bool descends_from(const Entry& entry, const ContentHash& hash);

// True when the live version `head` replaced bytes `local` knowingly (it descends from a
// version that held them) while the local file's line `local_line` never took the head in:
// the local bytes are the older value, put back without the head (a restore, a rename, a
// round that lost its state).
bool replaced_unseen(const Entry& head, const ContentHash& local, const History& local_line);

// Whether `version`, taking the place of a version of this device whose history is `line`
// (oldest first, ending with that version, or with the one it deleted), may claim that line:
// it was made from the line's newest version, or it shares no version with the line (a file
// made anew, after a deletion). A version made from an older one of the line, beside the
// newest, still holds values the newest replaced: claiming the newest would let a later merge
// take those values for changes of its own. Sharing nothing proves nothing when either list
// may have been cut.
bool may_stand_in_for(const Entry& version, const History& line);

struct MergeBase {
  enum class Kind {
    Found,      // `hash` is a newest common ancestor
    None,       // the sides share no history: independent creations, merged without a base
    Uncertain,  // no base can be trusted: the sides are kept apart instead of merged
  };
  Kind kind = Kind::None;
  ContentHash hash;
};

// Whether a version both `ours` and `theirs` hold was made from `base`, as far as the entries
// at hand tell (`entry_of` gives an entry with a hash, or none). A history cut to its limit can
// list an old version again near its end, after versions made from it, and the newest shared
// hash of two such lists may then be that old version: merged from it, an item one side
// changed after a version both share looks changed on both sides, and the older value can win.
bool made_before_shared(const ContentHash& base, const History& ours, const History& theirs,
                        const std::function<const Entry*(const ContentHash&)>& entry_of);

// The base for merging a version whose history is `theirs` (its own hash last) into one
// whose history is `ours` (its own hash last). The last hash of each list found in the
// other must be the same one; when no hash is shared, a list cut to its limit may have lost
// the shared part.
MergeBase find_merge_base(const History& ours, const History& theirs);

}  // namespace drel::sync
