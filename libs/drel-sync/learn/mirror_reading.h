#pragma once
// Reading a peer's contribution for one group from its local mirror: its base lane file,
// combined with its delta when there is one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/packed_contribution.h"

namespace drel::sync {

// mirror/{group}.{extension}; none when missing. "设备 {} 的 {} 不是 UTF-8",
// "设备 {} 的 {}.{} 不可用: {}" or the read failure.
std::expected<std::optional<Contribution>, std::string> read_mirror_file(const std::filesystem::path& mirror,
                                                                         std::string_view device,
                                                                         std::string_view group, LearnKind kind,
                                                                         std::string_view extension,
                                                                         const std::set<RowKey>* only = nullptr);

// The same with `only`, also telling the file's layout when it has one (none otherwise).
std::expected<std::optional<Contribution>, std::string> read_mirror_file(
    const std::filesystem::path& mirror, std::string_view device, std::string_view group, LearnKind kind,
    std::string_view extension, const std::set<RowKey>& only, std::optional<ContributionLayout>& layout);

// None when the mirror has no base for the group (a delta alone is not used). With `only`, the
// entries of those rows alone are kept: what the whole read gives at those rows, with the same errors.
std::expected<std::optional<Contribution>, std::string> read_mirror_contributions(
    const std::filesystem::path& learn_dir, std::string_view device, std::uint64_t gen, std::string_view group,
    LearnKind kind, const std::set<RowKey>* only = nullptr);

// read_mirror_contributions of the whole mirror, packed as it is read: the same contribution,
// the same errors.
std::expected<std::optional<PackedContribution>, std::string> read_packed_mirror(const std::filesystem::path& learn_dir,
                                                                                 std::string_view device,
                                                                                 std::uint64_t gen,
                                                                                 std::string_view group,
                                                                                 LearnKind kind);

// Every peer's contribution named by `seen`, in device-id order, packed; the first error ends it.
std::expected<std::vector<PackedContribution>, std::string> read_peer_mirrors(
    const std::filesystem::path& learn_dir, const std::map<std::string, std::uint64_t>& seen, std::string_view group,
    LearnKind kind);

}  // namespace drel::sync
