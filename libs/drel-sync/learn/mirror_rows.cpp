// The kept mirrors' reading of a few rows from peers' mirrors: a recording of a few edited rows needs
// the peers' entries of those rows alone, and a large mirror file walked line by line each round
// costs more than the rest of that recording.
#include <fcntl.h>

#include "drel-platform/read_at.h"
#include "drel-sync/ids.h"
#include "drel-sync/learn/kept_mirrors.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-utils/path_segments.h"

namespace drel::sync {

std::expected<std::optional<Contribution>, std::string> KeptMirrors::mirror_rows(
    const std::filesystem::path& learn_dir, const std::string& device, std::uint64_t gen, const std::string& group,
    LearnKind kind, const std::set<RowKey>& rows, FolderLooks& looks) {
  // An id that cannot name a folder is refused by the reader, never joined into a path here.
  if (!is_valid_device_id(device)) return read_mirror_contributions(learn_dir, device, gen, group, kind, &rows);
  const auto mirror = peer_mirror_dir(learn_dir, device, gen);
  auto base = mirror_file_rows(mirror, device, gen, group, kind, "base", rows, looks);
  if (!base || !*base) return base;
  auto delta = mirror_file_rows(mirror, device, gen, group, kind, "delta", rows, looks);
  if (!delta) return delta;
  if (!*delta) return base;
  return std::optional<Contribution>{combine_contributions(std::move(**base), **delta)};
}

std::expected<std::optional<Contribution>, std::string> KeptMirrors::mirror_file_rows(
    const std::filesystem::path& mirror, const std::string& device, std::uint64_t gen, const std::string& group,
    LearnKind kind, const std::string& extension, const std::set<RowKey>& rows, FolderLooks& looks) {
  auto key = std::tuple{device, gen, group, extension};
  const auto path = utils::join_relative_path(mirror, group + "." + extension);
  const FileSight now = looks.look(path);
  auto found = laid_out_.find(key);
  if (found != laid_out_.end() && same_file(found->second.sight, now)) {
    if (auto searched = search_laid_out(path, found->second, kind, rows, looks.files())) {
      return searched;
    }
  }
  if (found != laid_out_.end()) laid_out_.erase(found);
  std::optional<ContributionLayout> layout;
  auto read = read_mirror_file(mirror, device, group, kind, extension, rows, layout);
  // Taken before the read: a file changed since shows another stamp at the next look.
  if (read && *read && layout && now.known && now.stamp) {
    laid_out_.emplace(std::move(key), LaidOutFile{now, std::move(*layout)});
  }
  return read;
}

std::optional<Contribution> KeptMirrors::search_laid_out(const std::filesystem::path& path, const LaidOutFile& file,
                                                         LearnKind kind, const std::set<RowKey>& rows,
                                                         platform::FileSystem& fs) {
  // The file opened must be the one whose lines were checked, not one that took its name since.
  auto fd = fs.open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOCTTY);
  if (!fd) return std::nullopt;
  auto opened = fs.stat_fd(fd->get());
  if (!opened || platform::stamp_of(*opened) != file.sight.stamp) return std::nullopt;
  // Only the lines the search looks at are read.
  std::vector<std::uint8_t> buffer;
  auto pieces = [&](std::size_t from, std::size_t to) -> std::optional<std::string_view> {
    buffer.resize(to - from);
    auto read = platform::read_at(fd->get(), from, buffer);
    if (!read) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(buffer.data()), *read);
  };
  return find_contribution_rows(kind, pieces, file.layout, rows);
}

}  // namespace drel::sync
