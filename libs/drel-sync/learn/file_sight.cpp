/*
 * Decides whether a file or a text is still what it was when last seen.
 */
#include "drel-sync/learn/file_sight.h"

#include "drel-utils/sha256.h"

namespace drel::sync {

bool same_file(const FileSight& before, const FileSight& now) {
  if (!before.known || !now.known || before.stamp != now.stamp) return false;
  // Equal stamps prove nothing while the times are too fresh: a later write could leave the same
  // stamp.
  return !before.stamp || platform::stamp_settled(*before.stamp, before.at_ns);
}

TextPrint text_print(std::string_view text) { return {text.size(), utils::sha256(utils::as_bytes(text))}; }

}  // namespace drel::sync
