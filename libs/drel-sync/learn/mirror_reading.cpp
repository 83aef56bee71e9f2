#include "drel-sync/learn/mirror_reading.h"

#include "drel-sync/ids.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/table_files.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

std::expected<std::optional<Contribution>, std::string> read_file(const std::filesystem::path& mirror,
                                                                  std::string_view device, std::string_view group,
                                                                  LearnKind kind, std::string_view extension,
                                                                  const std::set<RowKey>* only,
                                                                  std::optional<ContributionLayout>* layout) {
  const auto path = utils::join_relative_path(mirror, utils::fill("{}.{}", group, extension));
  auto bytes = read_file_if_exists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Contribution>{};
  const std::string_view content(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  if (!utils::is_valid_utf8(content)) return std::unexpected(utils::fill(learn_text::kMirrorNotUtf8, device, group));
  auto parsed = layout ? parse_contribution_rows(kind, content, *only, *layout)
                : only ? parse_contribution_rows(kind, content, *only)
                       : parse_contribution(kind, content);
  if (!parsed) {
    return std::unexpected(
        utils::fill(learn_text::kMirrorFileUnusable, device, group, extension, log_text(parsed.error())));
  }
  return std::optional<Contribution>{std::move(*parsed)};
}

}  // namespace

std::expected<std::optional<Contribution>, std::string> read_mirror_file(const std::filesystem::path& mirror,
                                                                         std::string_view device,
                                                                         std::string_view group, LearnKind kind,
                                                                         std::string_view extension,
                                                                         const std::set<RowKey>* only) {
  return read_file(mirror, device, group, kind, extension, only, nullptr);
}

std::expected<std::optional<Contribution>, std::string> read_mirror_file(
    const std::filesystem::path& mirror, std::string_view device, std::string_view group, LearnKind kind,
    std::string_view extension, const std::set<RowKey>& only, std::optional<ContributionLayout>& layout) {
  layout.reset();
  return read_file(mirror, device, group, kind, extension, &only, &layout);
}

std::expected<std::optional<Contribution>, std::string> read_mirror_contributions(
    const std::filesystem::path& learn_dir, std::string_view device, std::uint64_t gen, std::string_view group,
    LearnKind kind, const std::set<RowKey>* only) {
  // A device id from the state or a folder name is joined into a path only once it is valid.
  if (!is_valid_device_id(device)) return std::unexpected(utils::fill(learn_text::kBadDeviceId, device));
  const auto mirror = peer_mirror_dir(learn_dir, device, gen);
  auto base = read_mirror_file(mirror, device, group, kind, "base", only);
  if (!base || !*base) return base;
  auto delta = read_mirror_file(mirror, device, group, kind, "delta", only);
  if (!delta) return delta;
  if (!*delta) return base;
  return std::optional<Contribution>{combine_contributions(std::move(**base), **delta)};
}

std::expected<std::vector<Contribution>, std::string> read_peer_mirrors(
    const std::filesystem::path& learn_dir, const std::map<std::string, std::uint64_t>& seen, std::string_view group,
    LearnKind kind) {
  std::vector<Contribution> out;
  for (const auto& [device, gen] : seen) {
    auto one = read_mirror_contributions(learn_dir, device, gen, group, kind);
    if (!one) return std::unexpected(one.error());
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

}  // namespace drel::sync
