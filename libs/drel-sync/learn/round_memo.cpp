#include "drel-sync/learn/round_memo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>

#include "drel-sync/ids.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// Two texts per group: its own contribution, and the one it replaces while a step still reads it.
constexpr std::size_t kTextsPerGroup = 2;

std::string binding_of(const LearnContext& context) {
  std::string out = context.library;
  for (const std::string& part : {context.device_id, context.userdata_dir.string(), context.state_dir.string()}) {
    out += '\0';
    out += part;
  }
  return out;
}

// The folder a path names its entry in, as parent_path() spells it, when the path is
// "<folder>/<name>" with a single separator before the name; empty otherwise. Asked for each
// table each step, it spares building a path.
std::string_view folder_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text[slash - 1] == '/') return {};
  return std::string_view(text).substr(0, slash);
}

}  // namespace

bool same_file(const FileSight& before, const FileSight& now) {
  if (!before.known || !now.known || before.stamp != now.stamp) return false;
  return !before.stamp || platform::stamp_settled(*before.stamp, before.at_ns);
}

TextPrint text_print(std::string_view text) { return {text.size(), utils::sha256(utils::as_bytes(text))}; }

LearnMemo::LearnMemo(platform::Clock& clock, platform::FileSystem& fs, platform::FolderChanges* changes)
    : clock_(&clock), fs_(&fs), changes_(changes) {}

bool LearnMemo::binding_is(std::string_view binding, const LearnContext& context) {
  // binding_of's text, compared piece by piece where it would be built.
  const std::string_view parts[] = {context.library, context.device_id, context.userdata_dir.native(),
                                    context.state_dir.native()};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) {
      if (!binding.starts_with('\0')) return false;
      binding.remove_prefix(1);
    }
    if (!binding.starts_with(parts[i])) return false;
    binding.remove_prefix(parts[i].size());
  }
  return binding.empty();
}

std::string LearnMemo::binding_text(const LearnContext& context) { return binding_of(context); }

void LearnMemo::begin(const LearnContext& context) {
  folders_this_step_.clear();
  if (binding_is(bound_, context)) return;
  bound_ = binding_of(context);
  table_at_base_.clear();
  lanes_.clear();
  mirrors_.clear();
  laid_out_.clear();
  edited_.clear();
  quiet_.clear();
  edits_.clear();
  contributions_.clear();
  tables_.clear();
  state_save_.reset();
  state_prints_.clear();
  prints_of_.reset();
  pruned_.reset();
  prints_trusted_ = false;
  forget_quiet_round();
  tables_listed_.reset();
  presence_.clear();
}

FileSight LearnMemo::look(const std::filesystem::path& path) { return look_text(path.native()); }

FileSight LearnMemo::look_text(const std::string& path) {
  FileSight sight;
  sight.at_ns = platform::nanoseconds_since_epoch(clock_->now_wall());
  auto st = fs_->stat_at(AT_FDCWD, path, true);
  if (st) {
    sight.stamp = platform::stamp_of(*st);
  } else if (st.error().code != ENOENT && st.error().code != ENOTDIR) {
    sight.known = false;
  }
  return sight;
}

FileSight LearnMemo::look_folder_once(const std::filesystem::path& path) { return look_folder_text(path.native()); }

FileSight LearnMemo::look_folder_text(std::string_view path) {
  auto found = folders_this_step_.find(path);
  if (found == folders_this_step_.end()) {
    std::string text(path);
    FileSight sight = look_text(text);
    found = folders_this_step_.emplace(std::move(text), sight).first;
  }
  return found->second;
}

bool LearnMemo::unchanged(const FileSight& before, const std::filesystem::path& path) {
  return same_file(before, look(path));
}

const std::vector<std::string>* LearnMemo::table_at_base(const std::string& group, const std::filesystem::path& path,
                                                         const std::string& base) {
  auto found = table_at_base_.find(group);
  if (found == table_at_base_.end() || found->second.base != state_text_print(group, StateText::Base, base) ||
      !unchanged(found->second.table, path)) {
    return nullptr;
  }
  ++reused_;
  return &found->second.warnings;
}

void LearnMemo::remember_table_at_base(const std::string& group, FileSight table, const std::string& base,
                                       std::vector<std::string> warnings) {
  if (!table.known) return;
  table_at_base_[group] = TableAtBase{table, state_text_print(group, StateText::Base, base), std::move(warnings)};
}

std::expected<const PackedContribution*, std::string> LearnMemo::mirror(const std::filesystem::path& learn_dir,
                                                                        const std::string& device, std::uint64_t gen,
                                                                        const std::string& group, LearnKind kind) {
  auto as_pointer = [](const MirrorRead& read) { return read.contribution ? &*read.contribution : nullptr; };
  // An id that cannot name a folder is refused by the reader, never joined into a path here.
  if (!is_valid_device_id(device)) {
    auto read = read_packed_mirror(learn_dir, device, gen, group, kind);
    if (!read) return std::unexpected(read.error());
    return nullptr;
  }
  const auto folder = peer_mirror_dir(learn_dir, device, gen);
  const auto base_path = utils::join_relative_path(folder, group + ".base");
  const auto delta_path = utils::join_relative_path(folder, group + ".delta");
  auto key = std::tuple{device, gen, group};
  auto found = mirrors_.find(key);
  if (found != mirrors_.end() && unchanged(found->second.base, base_path) &&
      unchanged(found->second.delta, delta_path)) {
    ++mirrors_reused_;
    return as_pointer(found->second);
  }
  MirrorRead fresh{look(base_path), look(delta_path), std::nullopt};
  auto read = read_packed_mirror(learn_dir, device, gen, group, kind);
  if (!read) {
    if (found != mirrors_.end()) mirrors_.erase(found);
    return std::unexpected(read.error());
  }
  fresh.contribution = std::move(*read);
  if (found == mirrors_.end()) found = mirrors_.emplace(std::move(key), MirrorRead{}).first;
  found->second = std::move(fresh);
  return as_pointer(found->second);
}

namespace {

// Whether the state's peers or the group's last merge name the mirror.
bool mirror_named(const LearnState& state, const std::string& device, std::uint64_t gen, const std::string& group) {
  auto current = state.peer_seen.find(device);
  if (current != state.peer_seen.end() && current->second == gen) return true;
  auto merged = state.groups.find(group);
  if (merged == state.groups.end()) return false;
  auto seen = merged->second.peer_seen.find(device);
  return seen != merged->second.peer_seen.end() && seen->second == gen;
}

}  // namespace

bool LearnMemo::mirror_kept(const LearnState& state, const std::string& device, std::uint64_t gen,
                            const std::string& group) const {
  return edited_.contains(group) && mirror_named(state, device, gen, group);
}

void LearnMemo::keep_mirrors_of(const LearnState& state) {
  std::erase_if(mirrors_, [&](const auto& entry) {
    const auto& [device, gen, group] = entry.first;
    return !mirror_kept(state, device, gen, group);
  });
  // The layouts are small: kept while a peer or a group's merge still names their mirror.
  std::erase_if(laid_out_, [&](const auto& entry) {
    const auto& [device, gen, group, extension] = entry.first;
    return !mirror_named(state, device, gen, group);
  });
  std::erase_if(contributions_, [&](const auto& entry) { return !edited_.contains(entry.first); });
  std::erase_if(tables_, [&](const auto& entry) { return !edited_.contains(entry.first); });
  edited_.clear();
}

void LearnMemo::keep_group_mirrors_of(const LearnState& state, const std::string& group) {
  std::erase_if(mirrors_, [&](const auto& entry) {
    return std::get<2>(entry.first) == group &&
           !mirror_kept(state, std::get<0>(entry.first), std::get<1>(entry.first), group);
  });
}

LearnResult<std::list<LearnMemo::ParsedText>::iterator> LearnMemo::parsed(const std::string& group, LearnKind kind,
                                                                          const std::string& text) {
  std::list<ParsedText>& texts = contributions_[group];
  const TextPrint print = text_print(text);
  auto found = std::find_if(texts.begin(), texts.end(),
                            [&](const ParsedText& one) { return one.print == print && one.contribution.kind == kind; });
  if (found != texts.end()) {
    ++parses_reused_;
    texts.splice(texts.end(), texts, found);
    return found;
  }
  ParsedText fresh{print, empty_contribution(kind), false};
  if (!text.empty()) {
    auto read = parse_contribution(kind, text);
    if (!read) return std::unexpected(read.error());
    fresh.contribution = std::move(*read);
  }
  texts.push_back(std::move(fresh));
  if (texts.size() > kTextsPerGroup) texts.pop_front();
  return std::prev(texts.end());
}

LearnResult<const Contribution*> LearnMemo::contribution(const std::string& group, LearnKind kind,
                                                         const std::string& text) {
  auto entry = parsed(group, kind, text);
  if (!entry) return std::unexpected(entry.error());
  return &(*entry)->contribution;
}

LearnResult<LearnMemo::Taken> LearnMemo::take_contribution(const std::string& group, LearnKind kind,
                                                           const std::string& text) {
  auto entry = parsed(group, kind, text);
  if (!entry) return std::unexpected(entry.error());
  Taken taken{std::move((*entry)->contribution), (*entry)->formatted};
  contributions_[group].erase(*entry);
  return taken;
}

void LearnMemo::keep_contribution(const std::string& group, const std::string& formatted, Contribution contribution) {
  std::list<ParsedText>& texts = contributions_[group];
  const TextPrint print = text_print(formatted);
  std::erase_if(texts, [&](const ParsedText& one) { return one.print == print; });
  texts.push_back(ParsedText{print, std::move(contribution), true});
  if (texts.size() > kTextsPerGroup) texts.pop_front();
}

const LoadedTable* LearnMemo::table(const std::string& group, std::string_view text) const {
  auto found = tables_.find(group);
  if (found == tables_.end() || found->second.text != text) return nullptr;
  ++parses_reused_;
  return &found->second;
}

void LearnMemo::keep_table(const std::string& group, LoadedTable table) { tables_[group] = std::move(table); }

const LaneSight* LearnMemo::lane(const std::string& group, const LaneInputs& inputs) const {
  auto found = lanes_.find(group);
  return found != lanes_.end() && found->second.inputs == inputs ? &found->second : nullptr;
}

void LearnMemo::remember_lane(const std::string& group, LaneSight sight) { lanes_[group] = std::move(sight); }

const std::vector<std::string>* LearnMemo::quiet_group(const std::string& group, const std::filesystem::path& table,
                                                       const GroupState& stored, const LearnState& state,
                                                       std::uint64_t now_ms) {
  auto found = quiet_.find(group);
  if (found == quiet_.end()) return nullptr;
  const QuietGroup& quiet = found->second;
  if (!quiet_inputs_unchanged(quiet, stored, state, now_ms) ||
      quiet.contrib != state_text_print(group, StateText::Contrib, stored.contrib) ||
      quiet.base != state_text_print(group, StateText::Base, stored.base) || !unchanged(quiet.table, table)) {
    return nullptr;
  }
  ++reused_;
  return &quiet.warnings;
}

bool LearnMemo::quiet_inputs_unchanged(const QuietGroup& quiet, const GroupState& stored, const LearnState& state,
                                       std::uint64_t now_ms) {
  if (now_ms >= quiet.until_ms || quiet.group_seen != stored.peer_seen || quiet.peer_seen != state.peer_seen) {
    return false;
  }
  return std::ranges::all_of(quiet.mirror_folders, [&](const auto& folder) {
    return same_file(folder.second, look_folder_once(folder.first));
  });
}

bool LearnMemo::at_quiet_texts(const std::string& group, const TextPrint& contrib, const TextPrint& base) const {
  auto found = quiet_.find(group);
  return found != quiet_.end() && found->second.contrib == contrib && found->second.base == base;
}

std::optional<LearnMemo::SinceQuiet> LearnMemo::edits_since_quiet(const std::string& group, const GroupState& stored,
                                                                  const LearnState& state, std::uint64_t now_ms) {
  auto quiet = quiet_.find(group);
  auto edits = edits_.find(group);
  if (quiet == quiet_.end() || edits == edits_.end()) return std::nullopt;
  const QuietGroup& q = quiet->second;
  const RowEdits& e = edits->second;
  // Warnings of the quiet rebuild (a peer's mirror unusable) make its inputs depend on more than rows.
  if (!q.warnings.empty() || e.contrib_before != q.contrib || e.base_before != q.base || e.seen != stored.peer_seen ||
      !quiet_inputs_unchanged(q, stored, state, now_ms) ||
      e.contrib_after != state_text_print(group, StateText::Contrib, stored.contrib) ||
      e.base_after != state_text_print(group, StateText::Base, stored.base)) {
    return std::nullopt;
  }
  return SinceQuiet{&e, &q};
}

void LearnMemo::remember_quiet_group(const std::string& group, QuietGroup quiet) {
  if (!quiet.table.known) return;
  for (const auto& [folder, sight] : quiet.mirror_folders) {
    if (!sight.known) return;
  }
  quiet_[group] = std::move(quiet);
  ++quiet_noted_;
}

void LearnMemo::forget_group(const std::string& group) { quiet_.erase(group); }

const std::vector<LearnGroup>& LearnMemo::local_tables(const LearnContext& context) {
  const std::string switches{context.content.learned ? '1' : '0', context.content.completion ? '1' : '0'};
  // Seen before it is listed: an entry added or removed after the sight changes the folder's times.
  if (data_folder_.empty() || data_folder_of_ != context.userdata_dir.native()) {
    data_folder_ = context.userdata_dir / "data";
    data_folder_of_ = context.userdata_dir.native();
  }
  const FileSight data = look_folder_once(data_folder_);
  if (tables_listed_ && tables_listed_->switches == switches && same_file(tables_listed_->data, data)) {
    return tables_listed_->groups;
  }
  bool through_link = false;
  auto groups =
      list_local_learn_tables(context.userdata_dir, context.content.learned, context.content.completion, &through_link);
  if (through_link || !data.known) {
    tables_listed_.reset();
    tables_unkept_ = std::move(groups);
    return tables_unkept_;
  }
  tables_listed_ = TablesListed{switches, data, std::move(groups)};
  return tables_listed_->groups;
}

bool LearnMemo::table_present(const LearnGroup& group) {
  // Seen before the entry, as in local_tables.
  const std::string_view parent = folder_text(group.path);
  const FileSight folder = parent.empty() ? look_folder_once(group.path.parent_path()) : look_folder_text(parent);
  auto found = presence_.find(group.path.native());
  if (found != presence_.end() && same_file(found->second.folder, folder)) return found->second.present;
  if (found != presence_.end()) presence_.erase(found);
  auto entry = fs_->stat_at(AT_FDCWD, group.path.native(), false);
  if (entry && S_ISLNK(entry->st_mode)) {
    entry = fs_->stat_at(AT_FDCWD, group.path.native(), true);
    return entry && !S_ISDIR(entry->st_mode);
  }
  if (!entry && entry.error().code != ENOENT && entry.error().code != ENOTDIR) return false;
  const bool present = entry && !S_ISDIR(entry->st_mode);
  if (folder.known && folder.stamp) presence_.emplace(group.path.native(), TablePresence{folder, present});
  return present;
}

bool LearnMemo::mirrors_pruned(const std::filesystem::path& peers,
                               const std::set<std::pair<std::string, std::string>>& kept) {
  if (!pruned_ || pruned_->kept != kept || pruned_->folders.empty() || pruned_->folders.front().first != peers) {
    return false;
  }
  return std::ranges::all_of(pruned_->folders,
                             [&](const auto& folder) { return unchanged(folder.second, folder.first); });
}

void LearnMemo::remember_prune(std::set<std::pair<std::string, std::string>> kept,
                               std::vector<std::pair<std::filesystem::path, FileSight>> folders) {
  for (const auto& [folder, sight] : folders) {
    if (!sight.known) {
      pruned_.reset();
      return;
    }
  }
  pruned_ = Pruned{std::move(kept), std::move(folders)};
}

bool LearnMemo::state_current(const LearnContext& context) {
  prints_trusted_ = false;
  if (!binding_is(bound_, context) || !state_save_ || state_save_->saves != learn_state_saves()) return false;
  const FileSight now = state_file_sight(learn_state_file(context.state_dir, context.library), StateLook::Fresh);
  if (!now.known || !state_save_->file.known || !now.stamp || now.stamp != state_save_->file.stamp) return false;
  prints_trusted_ =
      prints_of_ && prints_of_->saves == learn_state_saves_of(prints_of_->file) && prints_of_->sight.stamp == now.stamp;
  // The file is as the caller's state was saved: the sight just taken shows that state.
  state_seen_->vouched = true;
  state_seen_->loads = learn_state_loads();
  return true;
}

void LearnMemo::state_saved(const LearnContext& context) {
  begin(context);
  PrintsOf now = state_file_now(context);
  state_save_ = StateSave{learn_state_saves(), now.sight};
  note_prints_for(std::move(now));
}

LearnMemo::PrintsOf LearnMemo::state_file_now(const LearnContext& context) {
  PrintsOf now;
  const std::filesystem::path& file = learn_state_file(context.state_dir, context.library);
  now.file = file.native();
  now.saves = learn_state_saves_of(now.file);
  now.sight = state_file_sight(file, StateLook::Written);
  return now;
}

FileSight LearnMemo::state_file_sight(const std::filesystem::path& file, StateLook how) {
  const std::uint64_t saves = learn_state_saves_of(file.native());
  if (how != StateLook::Fresh && state_seen_ && state_seen_->file == file.native()) {
    // Right after state_current, the sight that call took: the caller has not read the file since.
    if (state_seen_->saves == saves && how == StateLook::Last) return state_seen_->sight;
    // The state noted again with no save or load since the sight that showed it.
    if (state_seen_->saves == saves && state_seen_->vouched && state_seen_->loads == learn_state_loads()) {
      return state_seen_->sight;
    }
    // Saved since: the caller's state is what that save wrote, and the save took the stamp it left.
    if (state_seen_->saves != saves) {
      if (auto written = learn_state_stamp_written(file.native())) {
        FileSight sight;
        sight.at_ns = platform::nanoseconds_since_epoch(clock_->now_wall());
        sight.stamp = *written;
        state_seen_ = StateSeen{file.native(), saves, sight, true, learn_state_loads()};
        return sight;
      }
    }
  }
  // A note of the caller's state vouches for what it sees; a fresh look only once state_current
  // has found the file as saved.
  const FileSight sight = look(file);
  state_seen_ = StateSeen{file.native(), saves, sight, how == StateLook::Written, learn_state_loads()};
  return sight;
}

FileSight LearnMemo::state_file_seen(const LearnContext& context) {
  return state_file_sight(learn_state_file(context.state_dir, context.library), StateLook::Last);
}

void LearnMemo::note_prints_for(PrintsOf now) {
  prints_trusted_ = now.sight.known && now.sight.stamp.has_value();
  // Texts hashed under another save or file may differ from the state's now.
  if (!prints_trusted_ || !prints_of_ || prints_of_->file != now.file || prints_of_->saves != now.saves ||
      prints_of_->sight.stamp != now.sight.stamp) {
    state_prints_.clear();
  }
  prints_of_ = std::move(now);
}

void LearnMemo::state_texts_kept(const LearnContext& context) {
  if (!prints_trusted_ || !prints_of_ || !binding_is(bound_, context)) return;
  PrintsOf now = state_file_now(context);
  // Exactly one save of the file came since the prints' own: the rewrite the caller speaks of.
  if (now.file != prints_of_->file || prints_of_->saves + 1 != now.saves || !now.sight.known || !now.sight.stamp) {
    prints_trusted_ = false;
    return;
  }
  prints_of_ = std::move(now);
}

TextPrint LearnMemo::state_text_print(const std::string& group, StateText which, const std::string& text) {
  const bool trusted = prints_trusted_ && prints_of_ && prints_of_->saves == learn_state_saves_of(prints_of_->file);
  if (!trusted) return text_print(text);
  std::optional<TextPrint>& kept = state_prints_[group][static_cast<std::size_t>(which)];
  // A text of another length is not the one printed, whatever the caller's notes say.
  if (!kept || kept->size != text.size()) kept = text_print(text);
  return *kept;
}

}  // namespace drel::sync
