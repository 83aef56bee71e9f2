/*
 * Builds the text that ties memo records to a context, and checks a given text against a context
 * without building it. Both functions must go through the same four pieces in the same order.
 */
#include "drel-sync/learn/memo_binding.h"

#include <iterator>

namespace drel::sync {

std::string memo_binding(const LearnContext& context) {
  std::string out = context.library;
  for (const std::string& part : {context.device_id, context.userdata_dir.string(), context.state_dir.string()}) {
    // The separator keeps neighbouring pieces apart: "ab" then "c" would otherwise give the same
    // text as "a" then "bc".
    out += '\0';
    out += part;
  }
  return out;
}

bool is_memo_binding(std::string_view binding, const LearnContext& context) {
  // memo_binding's text, compared piece by piece where it would be built.
  const std::string_view parts[] = {context.library, context.device_id, context.userdata_dir.native(),
                                    context.state_dir.native()};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) {
      if (!binding.starts_with('\0')) return false;
      binding.remove_prefix(1);
    }
    if (!binding.starts_with(parts[i])) return false;
    binding.remove_prefix(parts[i].size());
  }
  // Leftover text means a longer last piece, such as a folder whose path merely begins with this
  // one's.
  return binding.empty();
}

}  // namespace drel::sync
