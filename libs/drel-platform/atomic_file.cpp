/*
 * Replaces a file by writing a temporary in the same folder and renaming it over the target, and
 * makes and parses the names of such siblings. write_file_atomic uses one fixed name per target;
 * temp_path_beside makes random ones, which match_temp_sibling_name takes apart again. The
 * builder, the length sum and the parser share one layout, so a change to it belongs in all three.
 */
#include "drel-platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "drel-platform/durable_file.h"
#include "drel-platform/random.h"
#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"
#include "drel-utils/text.h"

namespace drel::platform {
namespace {

// Also the answer for `/` or a path ending in `..`, where there is no file name to replace.
constexpr std::string_view kNoParent = "路径无父目录";

std::string plain_name(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  return name == "." || name == ".." ? std::string() : name;
}

std::string random_hex12() {
  std::array<std::uint8_t, 6> bytes{};
  fill_random(bytes);
  return utils::hex_encode(bytes);
}

std::size_t sibling_length(std::size_t name_bytes, std::size_t pid_digits, std::string_view suffix) {
  return 1 + name_bytes + 1 + pid_digits + 1 + 12 + suffix.size();
}

// Keeps a long name's leading bytes and marks the cut with a digest of the whole name, so
// different long names still give different temporaries.
std::string shortened_name(const std::string& name, std::size_t room) {
  constexpr std::size_t kMarkBytes = 9;  // "~" and 8 hex digits
  std::string digest = utils::sha256_hex(utils::as_bytes(name)).substr(0, 8);
  std::size_t keep = room > kMarkBytes ? room - kMarkBytes : 0;
  return std::string(utils::utf8_prefix(name, keep)) + "~" + digest;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = plain_name(target);
  std::string pid = std::to_string(::getpid());
  std::size_t length = sibling_length(name.size(), pid.size(), suffix);
  if (suffix == kUserTempSuffix && length > kMaxNameBytes) {
    // With a 5-digit pid the 14-byte suffix leaves 255 - 34 = 221 bytes: up to 212 of the name and
    // 9 of mark.
    name = shortened_name(name, kMaxNameBytes - sibling_length(0, pid.size(), suffix));
  }
  std::string sibling = "." + name + "." + pid + "-" + random_hex12() + std::string(suffix);
  return target.parent_path() / sibling;
}

std::string temp_sibling_prefix(std::string_view name) { return "." + std::string(name) + "."; }

bool temp_name_fits(const std::filesystem::path& target, std::string_view suffix) {
  return sibling_length(plain_name(target).size(), std::to_string(::getpid()).size(), suffix) <= kMaxNameBytes;
}

// Works from the end, since the name itself may hold dots, digits and dashes:
// .a.b.txt.42-0123456789ab.tmp loses the hex digits, the dash and 42, and dropping the last dot
// leaves a.b.txt.
std::optional<std::string> match_temp_sibling_name(std::string_view entry_name, std::string_view suffix) {
  if (!entry_name.starts_with('.') || !entry_name.ends_with(suffix)) return std::nullopt;
  std::string_view body = entry_name.substr(1, entry_name.size() - 1 - suffix.size());
  // body = target "." digits "-" 12 hex
  if (body.size() < 1 + 1 + 1 + 1 + 12) return std::nullopt;
  std::string_view hex = body.substr(body.size() - 12);
  for (char c : hex) {
    if (!is_hex(c)) return std::nullopt;
  }
  body.remove_suffix(12);
  if (!body.ends_with('-')) return std::nullopt;
  body.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < body.size() && body[body.size() - 1 - digits] >= '0' && body[body.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == body.size()) return std::nullopt;
  body.remove_suffix(digits);
  // A lone dot here means an empty name.
  if (!body.ends_with('.') || body.size() < 2) return std::nullopt;
  return std::string(body.substr(0, body.size() - 1));
}

std::filesystem::path fixed_temp_path(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  std::size_t dot = name.rfind('.');
  // archive.tar.gz gives archive.tar; .hidden, whose only dot is at 0, stays whole.
  std::string stem = (name == ".." || dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp");
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, utils::ByteView bytes,
                                                   FileSystem& fs) {
  std::string name = target.filename().string();
  if (target.empty() || name.empty() || name == "." || name == "..") return std::unexpected(std::string(kNoParent));
  std::filesystem::path parent = target.parent_path();
  // A bare file name has no parent part and lands in the current folder, so there is nothing to
  // create.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected("创建 " + utils::display_path(parent) + " 失败: " + error.message());
  }
  std::filesystem::path temp = fixed_temp_path(target);
  // The result is dropped: the caller needs the first failure, and the temporary may not even
  // exist.
  auto discard_temp = [&] { (void)fs.unlink_at(AT_FDCWD, temp.string(), 0); };
  if (auto written = write_synced(fs, temp, bytes, CreateMode::Truncate); !written) {
    discard_temp();
    return std::unexpected("写 " + utils::display_path(temp) + " 失败: " + written.error().text());
  }
  // Comes only after the contents are written and synced, or a crash could leave the target's name
  // on incomplete contents.
  if (auto renamed = rename_durably(fs, temp, target); !renamed) {
    discard_temp();
    return std::unexpected("替换 " + utils::display_path(target) + " 失败: " + renamed.error().text());
  }
  return {};
}

}  // namespace drel::platform
