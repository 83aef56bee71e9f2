/*
 * Turns an extension folder into a checked ExtensionManifest, or into the error text of the first
 * check that fails. load_extension_manifest takes the id from the folder's name, reads the file
 * through read_manifest_text, has parse_manifest_toml map it and picks the program path for this
 * platform. That path is checked twice: relative_program_path judges its text, then is_within
 * judges the canonical result, because a link inside the folder can still lead out of it. The
 * result is filled in only after the option specs have passed as well.
 */
#include "extension_host/manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "drel-platform/system_error.h"
#include "drel-platform/unique_fd.h"
#include "drel-utils/fill.h"
#include "extension_host/manifest/manifest_toml.h"
#include "extension_host/texts.h"
#include "extension_host/utf8.h"

namespace drel::ext_host {
namespace {

namespace fs = std::filesystem;

// A manifest is a few lines; a larger one is refused before it is read whole.
constexpr std::uint64_t kMaxManifestBytes = 1'048'576;

// Kept apart from the string errors because the caller reports it with a text of its own instead
// of wrapping it as a failed read.
struct ManifestTooLarge {};
using ReadFailure = std::variant<std::string, ManifestTooLarge>;

// Reads the manifest. Only a regular file is read, so a manifest that is a link to a
// device or a pipe can neither block the host nor feed it without end.
std::expected<std::string, ReadFailure> read_manifest_text(const fs::path& file) {
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting. The type and size are then
  // taken from the open descriptor, so the file checked is the file read.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(platform::system_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(platform::system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) return std::unexpected(ManifestTooLarge{});
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before it delivers data; that is no failure of the file, so
    // the read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(platform::system_error_text(errno));
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (text.size() > kMaxManifestBytes) return std::unexpected(ManifestTooLarge{});
  }
  // Checked on the whole text, since one character's bytes may be split between two reads of the
  // buffer.
  if (!is_valid_utf8(text)) return std::unexpected(std::string(host_text::kNotUtf8));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// The program path as components, refusing anything that could leave the folder: a root,
// a drive, ".." anywhere, "." at the start. Both separators count.
std::optional<fs::path> relative_program_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // This tests the text alone, on whatever platform the host runs: "C:\x.exe" and "c:run" are both
  // refused.
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return std::nullopt;
  if (text.front() == '/' || text.front() == '\\') return std::nullopt;
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  // When no separator is left, `end` is the text's size and `start` becomes size + 1, which ends
  // the loop. "bin\.\run" gives the parts "bin", "." and "run", and so the path bin/run.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing separators give empty parts: "bin//run/" becomes bin/run.
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whole components: "/a/bc" is not inside "/a/b".
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Components are compared as they stand, so both paths must already be canonical. Equal paths
  // count as within; the caller rules that case out itself.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::expected<ExtensionManifest, std::string> load_extension_manifest(const fs::path& folder) {
  fs::path last = folder.filename();
  if (last.empty()) last = folder.parent_path().filename();  // a trailing separator
  std::string id = last.string();
  if (id.empty() || id == "." || id == ".." || !is_valid_utf8(id))
    return std::unexpected(std::string(host_text::kFolderNameInvalid));
  if (!is_valid_extension_id(id)) return std::unexpected(utils::fill(host_text::kFolderIdInvalid, id));

  auto text = read_manifest_text(folder / host_text::kManifestFile);
  if (!text && std::holds_alternative<ManifestTooLarge>(text.error()))
    return std::unexpected(std::string(host_text::kManifestTooLarge));
  if (!text)
    return std::unexpected(
        utils::fill(host_text::kManifestReadFailed, host_text::kManifestFile, std::get<std::string>(text.error())));
  auto file = parse_manifest_toml(*text);
  if (!file) return std::unexpected(utils::fill(host_text::kManifestFormat, host_text::kManifestFile, file.error()));

  std::string exe_text;
  if (const auto* plain = std::get_if<std::string>(&file->exe)) {
    exe_text = *plain;
  } else {
    // An entry for this platform with an empty path still counts as found, so it is reported as a
    // path that is not relative, not as a missing platform.
    bool found = false;
    for (const auto& [platform, path] : std::get<ExeTable>(file->exe).by_platform) {
      if (platform == host_text::kPlatform) {
        exe_text = path;
        found = true;
      }
    }
    if (!found) return std::unexpected(utils::fill(host_text::kNoExeForPlatform, host_text::kPlatform));
  }
  auto relative = relative_program_path(exe_text);
  if (!relative) return std::unexpected(utils::fill(host_text::kExeNotRelative, exe_text));

  std::error_code ec;
  fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(utils::fill(host_text::kFolderInaccessible, ec.message()));
  // Follows links, and fails when the path does not exist, so a missing program is reported here,
  // before the question of inside or outside comes up.
  fs::path exe = fs::canonical(canonical_folder / *relative, ec);
  if (ec) return std::unexpected(utils::fill(host_text::kExeMissing, exe_text, ec.message()));
  // A link back to the folder itself passes is_within, hence the separate comparison. With `ec`
  // given, is_regular_file returns false on an error instead of throwing, which ends in the same
  // refusal.
  if (!is_within(exe, canonical_folder) || exe == canonical_folder || !fs::is_regular_file(exe, ec))
    return std::unexpected(utils::fill(host_text::kExeOutside, exe_text));

  if (auto valid = validate_option_specs(file->option); !valid) return std::unexpected(valid.error());

  ExtensionManifest out;
  out.id = id;
  out.name = file->name.empty() ? id : file->name;
  // Stays as handed in while `exe` is canonical, so `exe` need not begin with `folder` when the
  // folder is reached through a link.
  out.folder = folder;
  out.exe = std::move(exe);
  out.args = std::move(file->args);
  out.want = std::move(file->want);
  out.protocol = std::move(file->protocol);
  out.option = std::move(file->option);
  return out;
}

}  // namespace drel::ext_host
