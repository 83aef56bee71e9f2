#pragma once
// Where a library's learning state lives on this device, and loading and saving it. The
// folder is named from the library text, so a new sync key on the same storage starts a new,
// separate state while the old one stays available to find_previous_learn_state.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/file_stamp.h"
#include "drel-platform/file_system.h"
#include "drel-platform/random.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::string_view kLearnStateFileName = "state.json";

// The first 12 lower-case hex digits of the text's SHA-256.
std::string learn_name_hash(std::string_view text);

// The folder of the learning-data states inside the state folder.
inline constexpr std::string_view kLearnFolderName = "learn";

// state_dir/learn/{A}-{B}: A hashes the library text before its last line feed, B after it.
std::filesystem::path learn_state_dir(const std::filesystem::path& state_dir, std::string_view library);

// learn_state_dir's "state.json", built once while the folders and library stay the same: it is
// asked for several times a round. Valid until the next call on the same thread with others.
const std::filesystem::path& learn_state_file(const std::filesystem::path& state_dir, std::string_view library);

// A missing file (or folder) gives the empty state. The error is a display text: the system's
// read error, or one of the texts of learn_state_from_text.
std::expected<LearnState, std::string> load_learn_state(const std::filesystem::path& file);

// The state of the context's library, bound to its library text; "读取学习数据状态失败: {}"
// or "学习数据状态属于另一个同步库".
std::expected<LearnState, std::string> load_own_learn_state(const LearnContext& context);

// The library's "state.json" exists and is neither a folder nor a link (links followed).
bool learn_state_exists(const std::filesystem::path& state_dir, std::string_view library);

// The newest state this device kept for the same library id under another sync key.
std::optional<LearnState> find_previous_learn_state(const std::filesystem::path& state_dir, std::string_view library);

// Writes the whole state through the fixed temporary ".state.json.tmp" and a rename;
// "保存学习数据状态失败: {}". The previous file stays whole on every failure.
std::expected<void, std::string> save_learn_state(const LearnContext& context, const LearnState& state,
                                                  platform::FileSystem& fs = platform::system_file_system());

// Rewrites the digits of "last_ok" alone, in place, in the state file as this process's last
// save (or rewrite) of it left it; true when done. The caller knows that `state` is what that
// save wrote but for "last_ok": a round that changed nothing else then does not write the large
// texts again. False (nothing written) when the file has changed since, or the digits would not
// fit where the old ones are or would straddle a disk sector (a crash then leaves the old digits
// or the new ones). Not synced: a lost rewrite only brings one learning round more. The file is
// held open from one rewrite to the next, and written through only while its name leads to it.
// `named`: what a stat of the file by its name has just shown, when the caller took one; it
// stands for the look the rewrite would take itself.
std::expected<bool, std::string> save_learn_state_last_ok(
    const LearnContext& context, const LearnState& state, platform::FileSystem& fs = platform::system_file_system(),
    const std::optional<platform::FileStamp>& named = std::nullopt);

// The stamp the state file had right after this process last wrote it (a save or a rewrite of
// last_ok), as that write took it; none when not known.
// `file` is the path's text.
std::optional<platform::FileStamp> learn_state_stamp_written(std::string_view file);

// How many saves of any learning state this process has begun: a state kept in memory between
// rounds is still the stored one only when no other save came after its own.
std::uint64_t learn_state_saves();
// The same for one state file ("state.json" in its folder, as the path's text).
std::uint64_t learn_state_saves_of(std::string_view file);
// How many loads of any learning state this process has begun: a state noted as the file's
// before a load may have been replaced by what the load read.
std::uint64_t learn_state_loads();

// The state's owner nonce, made (32 hex digits) and saved the first time.
std::expected<std::string, std::string> ensure_owner_nonce(const LearnContext& context, LearnState& state,
                                                           platform::Random& random = platform::system_random());

// The atomic write of every other learning file (mirrors, tables, statistics months): a
// uniquely named temporary beside the target, flushed and renamed over it. On failure the
// temporary is gone and the target unchanged; the error is the failing step's system text.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& target, utils::ByteView bytes,
                                                      platform::FileSystem& fs = platform::system_file_system());

}  // namespace drel::sync
