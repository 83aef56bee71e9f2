/*
 * Keeps the lineage of the values the soak writes and weighs the devices' folders against it.
 * write, remove and edit record what a device did, observe records what its folder held at a step,
 * and judge compares the final folders with that record. Whether an old value may be back rests
 * mostly on deletion_justified, which combines the edits of a file with the first sightings in
 * seen_. Calls must follow the order of the run: a parent is linked only if it was written first,
 * and observe judges against the replacements known by then.
 */
#include "soak_ledger.h"

#include <algorithm>
#include <limits>

namespace drel::soak {
namespace {

const char* const kDeviceNames[] = {"A", "B", "C", "D", "E"};

std::string device_name(int device) {
  return device >= 0 && device < 5 ? kDeviceNames[device] : "device " + std::to_string(device);
}

// The separator keeps pairs apart that would otherwise join to the same text, such as "a" + "bc"
// and "ab" + "c".
std::string item_name(const std::string& file, const std::string& key) { return file + "\x1f" + key; }

}  // namespace

std::set<std::string> values_in(const std::map<std::string, std::string>& files, bool as_copies,
                                std::vector<std::string>* strange) {
  std::set<std::string> found;
  for (const auto& [path, text] : files) {
    // A copy is parsed as the kind of the file it was copied from; a path that is not recognised
    // as a copy's is used as it stands.
    const std::string named = as_copies ? copy_original(path).value_or(path) : path;
    FileText file = parse_file(kind_of(named), text);
    for (const auto& item : file.items) found.insert(value_id(file.kind, item));
    if (strange != nullptr) {
      for (const auto& line : file.strange) strange->push_back(path + ": " + line);
    }
  }
  return found;
}

void Ledger::write(int device, int step, const std::string& file, const std::string& key, const std::string& value,
                   const std::string& parent) {
  Node node;
  node.file = file;
  node.key = key;
  node.parent = parent;
  node.device = device;
  node.step = step;
  // Values must be unique over the run: writing one again would replace its node and drop the
  // replacements and deletions recorded on it.
  values_[value] = std::move(node);
  items_[item_name(file, key)].push_back(value);
  if (!parent.empty() && values_.contains(parent)) values_[parent].replaced_by.push_back(value);
  // Device numbers index seen_ and must not be negative. A first write by device 2 creates three
  // maps, those of 0 and 1 still empty.
  if (seen_.size() <= static_cast<std::size_t>(device)) seen_.resize(device + 1);
  // The writer has seen its own value from this step on; emplace keeps an earlier sighting if
  // there is one.
  seen_[device].emplace(value, step);
}

void Ledger::remove(int device, int step, const std::string& value) {
  auto it = values_.find(value);
  if (it == values_.end()) return;
  // The two lists run in parallel, one entry in each per deletion, since several devices may
  // delete the same value.
  it->second.removed_by.push_back(device);
  it->second.removed_at.push_back(step);
}

void Ledger::edit(int device, int step, const std::string& file, std::set<std::string> before,
                  std::vector<std::string> added, bool whole_file_deleted) {
  // A whole-file deletion is matched to its tombstones by device and step, so remove and edit must
  // be given the same pair for it.
  edits_[file].push_back(Edit{device, step, std::move(before), std::move(added), whole_file_deleted});
}

void Ledger::observe(int device, int step, const FolderView& folder) {
  if (seen_.size() <= static_cast<std::size_t>(device)) seen_.resize(device + 1);
  std::set<std::string> present = values_in(folder.files, false);
  for (const auto& value : present) {
    // Only the first step is kept, which is what seen_by needs. Values nobody wrote are passed
    // over here; judge counts those it finds in the final files.
    if (values_.contains(value)) seen_[device].emplace(value, step);
  }
  judge_seen(device, step, present);
}

bool Ledger::withdrawn(const Node& replacement) const {
  for (std::size_t i = 0; i < replacement.removed_by.size(); ++i) {
    // Device and step must match in the same entry: v2 written by A at step 2 is withdrawn if A
    // removes it at step 2, but not if A does so at step 3 or B at step 2.
    if (replacement.removed_by[i] == replacement.device && replacement.removed_at[i] == replacement.step) return true;
  }
  return false;
}

// A value replaced and, in the same step, deleted with the rest of its file was never seen
// replaced: to every round the value itself was deleted then. It may come back as a deleted
// value may (deletion_justified); a replacement a round could see still makes it stale, unless
// it went with its whole file past an edit that brings the file back (gone_with_file_for).
std::vector<std::string> Ledger::standing_replacements(const std::string& value, const Node& node) const {
  std::vector<std::string> standing;
  for (const auto& newer : node.replaced_by) {
    const Node& replacement = values_.at(newer);
    // The largest int as the limit lets every recorded deletion count, as this is asked about the
    // end of the run.
    if (!withdrawn(replacement) && !gone_with_file_for(value, replacement, std::numeric_limits<int>::max())) {
      standing.push_back(newer);
    }
  }
  return standing;
}

// A replacement deleted later with its whole file, by a deletion an edit of that file did not
// know while it still held the older value: the edit outlives the deletion and brings the file
// back as it held it, the older value included. Only deletions before step `before` count.
bool Ledger::gone_with_file_for(const std::string& value, const Node& replacement, int before) const {
  auto edits = edits_.find(replacement.file);
  if (edits == edits_.end()) return false;
  for (std::size_t i = 0; i < replacement.removed_by.size(); ++i) {
    const int by = replacement.removed_by[i];
    const int at = replacement.removed_at[i];
    if (at >= before) continue;
    const bool whole_file = std::any_of(edits->second.begin(), edits->second.end(), [&](const Edit& edit) {
      return edit.device == by && edit.step == at && edit.whole_file_deleted;
    });
    // The question is put for the older value, not the replacement: if C replaced v1 with v2 and B
    // deleted the file at step 4, an edit by A that still held v1 excuses v1's return.
    if (whole_file && deletion_justified(value, by, at)) return true;
  }
  return false;
}

// A value this device had itself replaced, back in its folder: its newer value lost to an
// older one, whatever happens to it later.
void Ledger::judge_seen(int device, int step, const std::set<std::string>& present) {
  for (const auto& value : present) {
    auto it = values_.find(value);
    if (it == values_.end()) continue;
    for (const auto& newer : it->second.replaced_by) {
      const Node& node = values_.at(newer);
      // Only this device's own replacements from earlier steps count; another device may hold the
      // old value simply because the new one has not reached it.
      if (node.device != device || node.step >= step) continue;
      // Being withdrawn is not enough: without a concurrent edit to bring the value back, its
      // return is still reported.
      if (withdrawn(node) && deletion_justified(value, device, node.step)) continue;
      if (gone_with_file_for(value, node, step)) continue;
      // The set reports each device and value once, however many rounds show it, with the history
      // as it stood at the first sighting.
      if (stale_seen_.emplace(device, value).second) {
        stale_seen_details_.push_back("stale on " + device_name(device) + " at step " + std::to_string(step) + ": " +
                                      value + " is back over its own " + newer + "\n" + history(value));
      }
    }
  }
}

bool Ledger::seen_by(int device, const std::string& value, int step) const {
  if (static_cast<std::size_t>(device) >= seen_.size()) return false;
  auto it = seen_[device].find(value);
  // A sighting at the very step asked about counts as seen.
  return it != seen_[device].end() && it->second <= step;
}

Ledger::Rivals Ledger::rivals(const std::string& value) const {
  const Node& node = values_.at(value);
  std::set<std::string> line;
  Rivals found = Rivals::None;
  // Collects the value and its ancestors. With v2 and v3 both written over v1, the line of v3 is
  // {v3, v1}, so v2 lies outside it and the answer is Values, which outranks a deleted ancestor.
  for (std::string at = value; !at.empty(); at = values_.at(at).parent) {
    line.insert(at);
    if (at != value && !values_.at(at).removed_by.empty()) found = Rivals::Deletions;
    // A parent that was never recorded ends the walk, since looking it up in the next round would
    // throw.
    if (!values_.contains(values_.at(at).parent)) break;
  }
  for (const auto& other : items_.at(item_name(node.file, node.key))) {
    if (!line.contains(other)) return Rivals::Values;
  }
  return found;
}

// A deleted value may come back when another device, not knowing the deletion, edited the
// same file while it still held the value, and the deleting device had not seen that edit.
bool Ledger::deletion_justified(const std::string& value, int device, int step) const {
  const Node& node = values_.at(value);
  auto edits = edits_.find(node.file);
  if (edits == edits_.end()) return false;
  for (const Edit& edit : edits->second) {
    // The edit may be later than the deletion: that its file still held the value shows that the
    // deletion had not reached it.
    if (edit.device == device || edit.whole_file_deleted || !edit.before.contains(value)) continue;
    // Seeing one added value is enough to know the edit. An edit that added nothing, such as the
    // removal of another key, leaves no value to recognise it by and so counts as not known.
    const bool known = std::any_of(edit.added.begin(), edit.added.end(),
                                   [&](const std::string& added) { return seen_by(device, added, step); });
    if (!known) return true;
  }
  return false;
}

std::string Ledger::history(const std::string& value) const {
  auto it = values_.find(value);
  if (it == values_.end()) return "  (a value nobody wrote)\n";
  std::string out = "  item " + it->second.file + (it->second.key.empty() ? "" : " / " + it->second.key) + ":\n";
  // Lists all values of the item in writing order, rivals included, not just the ancestors of this
  // one.
  for (const auto& other : items_.at(item_name(it->second.file, it->second.key))) {
    const Node& node = values_.at(other);
    out += "    " + other + " by " + device_name(node.device) + " at step " + std::to_string(node.step);
    out += node.parent.empty() ? " (new)" : " replacing " + node.parent;
    for (std::size_t i = 0; i < node.removed_by.size(); ++i) {
      out += "; deleted by " + device_name(node.removed_by[i]) + " at step " + std::to_string(node.removed_at[i]);
    }
    out += "\n";
  }
  return out;
}

Findings Ledger::judge(const std::vector<FolderView>& devices) const {
  Findings found;
  // These come from the observe calls alone; the folders passed in here are not checked for them
  // again.
  found.stale_seen = static_cast<int>(stale_seen_.size());
  for (const auto& detail : stale_seen_details_) found.details.push_back(detail);

  std::vector<std::set<std::string>> synced;
  std::set<std::string> any_synced, any_copy;
  // A folder's place in the vector is its device number, and synced keeps the same order.
  for (std::size_t d = 0; d < devices.size(); ++d) {
    std::vector<std::string> strange;
    synced.push_back(values_in(devices[d].files, false, &strange));
    std::set<std::string> copied = values_in(devices[d].copies, true, &strange);
    any_synced.insert(synced.back().begin(), synced.back().end());
    any_copy.insert(copied.begin(), copied.end());
    for (const auto& line : strange) {
      ++found.strange;
      found.details.push_back("unreadable on " + device_name(static_cast<int>(d)) + ": " + line);
    }
    for (const auto& [path, text] : devices[d].copies) {
      ++found.copies;
      std::set<std::string> held = values_in({{path, text}}, true);
      std::string listed;
      for (const auto& v : held) listed += " " + v + (synced[d].contains(v) ? "" : "(only here)");
      found.copy_notes.push_back("copy on " + device_name(static_cast<int>(d)) + " " + path + ":" + listed);
      // Compared with the files of the same device only. A copy in which no value was found also
      // counts as needless, because all_of is true for an empty set.
      if (std::all_of(held.begin(), held.end(), [&](const std::string& v) { return synced[d].contains(v); })) {
        ++found.needless_copies;
      }
    }
  }

  std::set<std::string> paths;
  for (const auto& device : devices) {
    for (const auto& [path, text] : device.files) paths.insert(path);
  }
  for (const auto& path : paths) {
    std::string where;
    for (std::size_t d = 0; d < devices.size(); ++d) {
      auto it = devices[d].files.find(path);
      where += " " + device_name(static_cast<int>(d)) + (it == devices[d].files.end() ? ":none" : ":" + it->second);
    }
    for (const auto& device : devices) {
      auto it = device.files.find(path);
      auto first = devices.front().files.find(path);
      // Each device is compared with the first, which is enough because equality carries over.
      // Presence is compared before the bytes, so neither iterator is read at its end; a file on A
      // and B but not on C counts once, at C.
      const bool same = (it == device.files.end()) == (first == devices.front().files.end()) &&
                        (it == device.files.end() || it->second == first->second);
      if (!same) {
        ++found.diverged;
        found.details.push_back("diverged " + path + ":" + where);
        break;
      }
    }
  }

  for (const auto& value : any_synced) {
    if (values_.contains(value)) continue;
    ++found.unknown;
    found.details.push_back("a value nobody wrote: " + value);
  }

  // The order of the branches matters: a value with a standing replacement must be gone, one
  // otherwise retired may be back only if excused, and one never retired must be found somewhere
  // and, without rivals, in the files of all devices.
  for (const auto& [value, node] : values_) {
    const bool in_all =
        std::all_of(synced.begin(), synced.end(), [&](const std::set<std::string>& s) { return s.contains(value); });
    const bool in_file = any_synced.contains(value);
    if (!standing_replacements(value, node).empty()) {
      if (in_file) {
        ++found.stale;
        found.details.push_back("stale: " + value + " is in a file though it was replaced\n" + history(value));
      }
    } else if (!node.removed_by.empty() || !node.replaced_by.empty()) {
      if (!in_file) continue;
      bool justified = true;
      // Every deletion and replacement has to be excused; a single one made knowing the other
      // edits makes the return a failure.
      for (std::size_t i = 0; i < node.removed_by.size(); ++i) {
        justified = justified && deletion_justified(value, node.removed_by[i], node.removed_at[i]);
      }
      for (const auto& newer : node.replaced_by) {
        const Node& replacement = values_.at(newer);
        // A replacement that gets here was withdrawn or went with its file, so it is treated as a
        // deletion of the older value at the step it was written.
        justified = justified && deletion_justified(value, replacement.device, replacement.step);
      }
      if (justified) {
        ++found.returned_justified;
      } else {
        ++found.returned;
        found.details.push_back("returned: " + value + " was deleted knowingly and is back\n" + history(value));
      }
    } else if (!in_file && !any_copy.contains(value)) {
      // A key or row changed on two devices at once is settled inside the merge (a row by its
      // weight, a key for the merging device, the other side reported): no copy is made.
      if (kind_of(node.file) != FileKind::Note && rivals(value) == Rivals::Values) {
        ++found.merge_decided;
        continue;
      }
      // A rival deletion does not excuse the loss: row=9 written over row=5 while another device
      // deleted row=5 must still be found.
      ++found.lost;
      found.details.push_back("lost: " + value + "\n" + history(value));
    } else if (!in_all && rivals(value) == Rivals::None) {
      // A value held only in a conflict copy lands here too, as it is in no synced file.
      ++found.stranded;
      found.details.push_back(std::string("stranded: ") + value +
                              (in_file ? " is in the file on some devices only" : " is only in a conflict copy") +
                              "\n" + history(value));
    }
  }
  return found;
}

}  // namespace drel::soak
