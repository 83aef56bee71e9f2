/*
 * Gathers every token-long window of letters and digits from the names and bytes below a folder,
 * then looks each token up in that set. The files are read once however many tokens there are, and
 * the hits come back in the order of the token set.
 */
#include "soak_store_scan.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace drel::soak {

std::vector<std::string> readable_tokens(const std::filesystem::path& dir, const std::set<std::string>& tokens) {
  std::unordered_set<std::string> pieces;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // The newline keeps a stretch from running on from the name into the contents.
    std::string bytes = entry.path().filename().string() + "\n";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      bytes += s.str();
    }
    // Every stretch of letters and digits long enough to hold a token, cut at each start.
    std::size_t run = 0;
    // Goes one past the end so that a stretch reaching the last byte is closed too.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
      if (i < bytes.size() && std::isalnum(static_cast<unsigned char>(bytes[i]))) {
        ++run;
        continue;
      }
      // A stretch of 14 gives three windows, starting at 0, 1 and 2.
      for (std::size_t start = i - run; run >= kTokenLength && start + kTokenLength <= i; ++start) {
        pieces.insert(bytes.substr(start, kTokenLength));
      }
      run = 0;
    }
  }
  std::vector<std::string> found;
  for (const auto& token : tokens) {
    if (pieces.contains(token)) found.push_back(token);
  }
  return found;
}

}  // namespace drel::soak
