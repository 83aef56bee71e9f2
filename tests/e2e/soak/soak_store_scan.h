#pragma once
// Looks through a store's files, names and bytes, for values that must never be readable there.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace drel::soak {

// Length of every value the soak writes: twelve letters and digits.
inline constexpr std::size_t kTokenLength = 12;

// The tokens that appear as written in a file name or a file's bytes below `dir`.
std::vector<std::string> readable_tokens(const std::filesystem::path& dir, const std::set<std::string>& tokens);

}  // namespace drel::soak
