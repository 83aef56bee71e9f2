/*
 * Reads what a peer contributed to one group from its mirror folder, either as a parsed
 * Contribution or packed. Both ways check the device id, find the generation's folder, read the
 * base and then lay the delta over it. Every file passes through read_text_file and parsed_file,
 * so the two ways give the same messages. Results have three outcomes: an error, an empty optional
 * when there is nothing to use, or a contribution. read_peer_mirrors repeats the packed read for a
 * set of devices.
 */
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

// The file's text, none when it is missing; the read failure or "设备 {} 的 {} 不是 UTF-8".
std::expected<std::optional<utils::Bytes>, std::string> read_text_file(const std::filesystem::path& mirror,
                                                                       std::string_view device, std::string_view group,
                                                                       std::string_view extension) {
  const auto path = utils::join_relative_path(mirror, utils::fill("{}.{}", group, extension));
  // A missing file comes back as an empty optional rather than an error, and callers must keep the
  // two apart.
  auto bytes = read_file_if_exists(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before any parsing, so bad bytes are reported as an encoding problem and not as a
  // malformed row.
  if (*bytes && !utils::is_valid_utf8(utils::as_text(**bytes))) {
    return std::unexpected(utils::fill(learn_text::kMirrorNotUtf8, device, group));
  }
  return std::move(*bytes);
}

// Turns a parser's result into the shape the readers return. A failure gains the device, group and
// extension, which the parser does not know; a success is wrapped in an optional, because "none"
// is reserved for a missing file. Being a template, it serves Contribution and PackedContribution
// with one wording.
template <class Parsed>
std::expected<std::optional<Parsed>, std::string> parsed_file(LearnResult<Parsed> parsed, std::string_view device,
                                                              std::string_view group, std::string_view extension) {
  if (!parsed) {
    return std::unexpected(
        utils::fill(learn_text::kMirrorFileUnusable, device, group, extension, log_text(parsed.error())));
  }
  return std::optional<Parsed>{std::move(*parsed)};
}

// The common path of both read_mirror_file overloads. A non-null layout requires a non-null only,
// since that branch dereferences it unchecked; the overload that asks for a layout takes only by
// reference and so keeps this rule. With neither, the whole file is parsed.
std::expected<std::optional<Contribution>, std::string> read_file(const std::filesystem::path& mirror,
                                                                  std::string_view device, std::string_view group,
                                                                  LearnKind kind, std::string_view extension,
                                                                  const std::set<RowKey>* only,
                                                                  std::optional<ContributionLayout>* layout) {
  auto bytes = read_text_file(mirror, device, group, extension);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Contribution>{};
  const std::string_view content = utils::as_text(**bytes);
  return parsed_file(layout ? parse_contribution_rows(kind, content, *only, *layout)
                     : only ? parse_contribution_rows(kind, content, *only)
                            : parse_contribution(kind, content),
                     device, group, extension);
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
  // Cleared first because a missing or unreadable file returns before the parser runs; the caller
  // would otherwise see the layout of an earlier read.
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
  // One return covers both a failed and an absent base. The delta is not opened in either case, so
  // a broken delta next to a missing base raises no error.
  if (!base || !*base) return base;
  auto delta = read_mirror_file(mirror, device, group, kind, "delta", only);
  // A delta that exists but cannot be read fails the whole read. Returning the base alone would
  // pass off older rows as the peer's current ones.
  if (!delta) return delta;
  if (!*delta) return base;
  return std::optional<Contribution>{combine_contributions(std::move(**base), **delta)};
}

std::expected<std::optional<PackedContribution>, std::string> read_packed_mirror(const std::filesystem::path& learn_dir,
                                                                                 std::string_view device,
                                                                                 std::uint64_t gen,
                                                                                 std::string_view group,
                                                                                 LearnKind kind) {
  // The same check with the same message as in read_mirror_contributions, and again before the id
  // becomes part of a path: "../x" ends here without touching the disk.
  if (!is_valid_device_id(device)) return std::unexpected(utils::fill(learn_text::kBadDeviceId, device));
  const auto mirror = peer_mirror_dir(learn_dir, device, gen);
  // Declared outside the block so that the packed base outlives the bytes it was made from.
  std::expected<std::optional<PackedContribution>, std::string> base;
  {
    auto bytes = read_text_file(mirror, device, group, "base");
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<PackedContribution>{};
    // The text goes as soon as it is packed: a large base is not held twice.
    base = parsed_file(PackedContribution::parse(kind, utils::as_text(**bytes)), device, group, "base");
  }
  if (!base) return base;
  // The delta is parsed in the ordinary way, since combined_with takes a plain Contribution; only
  // the base is packed straight from its text.
  auto delta = read_mirror_file(mirror, device, group, kind, "delta");
  // The error is wrapped anew because delta's result holds a Contribution and cannot be returned
  // as a packed one, unlike base above.
  if (!delta) return std::unexpected(delta.error());
  if (!*delta) return base;
  return std::optional<PackedContribution>{(*base)->combined_with(**delta)};
}

std::expected<std::vector<PackedContribution>, std::string> read_peer_mirrors(
    const std::filesystem::path& learn_dir, const std::map<std::string, std::uint64_t>& seen, std::string_view group,
    LearnKind kind) {
  std::vector<PackedContribution> out;
  // The map is sorted by key, which gives the device-id order.
  for (const auto& [device, gen] : seen) {
    auto one = read_packed_mirror(learn_dir, device, gen, group, kind);
    // What was gathered from earlier devices is dropped, so a caller never gets a partial list
    // that looks complete.
    if (!one) return std::unexpected(one.error());
    // Devices without a base add nothing. The result may be shorter than seen, so its positions
    // cannot be matched to device ids.
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

}  // namespace drel::sync
