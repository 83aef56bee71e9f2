#pragma once
// Replacing files without ever leaving a half-written one, and the names of the temporary and
// set-aside siblings that such replacements use. Every sibling name begins with ".", so user-
// folder listings never report one.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// Suffixes of unique siblings (temp_path_beside).
inline constexpr std::string_view kTempSuffix = ".tmp";                   // state, secrets, learning files
inline constexpr std::string_view kUserTempSuffix = ".drel-sync.tmp";     // new contents of a user-folder file
inline constexpr std::string_view kSetAsideOldSuffix = ".drel-sync.old";  // extension file moved aside before replacing
inline constexpr std::string_view kSetAsideDelSuffix =
    ".drel-sync.del";  // extension file moved aside instead of deleting

// The longest file name the file system takes, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The sibling ".{name}.{pid}-{12 hex digits}{suffix}" of `target`, in its folder. The 12 digits
// are 6 bytes from the system random source (the process ends when there is none). A target
// without a plain last name contributes an empty name. A ".drel-sync.tmp" name longer than the
// file system allows keeps only the leading bytes of the target name (on a UTF-8 boundary),
// then "~" and 8 hex digits of the name's SHA-256; other suffixes are never shortened.
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view suffix);

// What every name temp_path_beside gives a target called `name` begins with: ".{name}.".
std::string temp_sibling_prefix(std::string_view name);

// Whether temp_path_beside's name for this target and suffix fits without shortening.
bool temp_name_fits(const std::filesystem::path& target, std::string_view suffix);

// The name of the file a sibling stands for, when `entry_name` is ".", a non-empty name, ".",
// one or more ASCII digits, "-", 12 hex digits (either case) and `suffix`.
std::optional<std::string> match_temp_sibling_name(std::string_view entry_name, std::string_view suffix);

// The fixed temporary of write_file_atomic: the target with its extension replaced by "tmp"
// (".tmp" appended when the name has none; a leading dot starts no extension).
std::filesystem::path fixed_temp_path(const std::filesystem::path& target);

// Replaces `target` whole through its fixed temporary (created or truncated, written, flushed,
// renamed over the target, folder flushed); missing parent folders are created first. On
// failure the target is unchanged and the temporary removed. Error texts: "路径无父目录",
// "创建 {} 失败: {}", "写 {} 失败: {}" (the temporary), "替换 {} 失败: {}" (the target).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, utils::ByteView bytes,
                                                   FileSystem& fs = system_file_system());

}  // namespace drel::platform
