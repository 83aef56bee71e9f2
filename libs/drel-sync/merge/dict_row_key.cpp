#include "drel-sync/merge/dict_row_key.h"

#include "drel-sync/merge/white_space.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// True when the text may hold Unicode white space: an ASCII space or control character, or
// the lead byte of one of the non-ASCII white-space characters.
bool may_hold_white_space(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0xC2 || byte == 0xE1 || byte == 0xE2 || byte == 0xE3) return true;
  }
  return false;
}

}  // namespace

std::string_view strip_carriage_returns(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

DictRowKey dict_row_key(std::string_view line, std::deque<std::string>& owned) {
  std::string_view content = strip_carriage_returns(line);
  std::size_t tab = content.find('\t');
  if (tab == std::string_view::npos) return DictRowKey(true, content);
  std::string_view trimmed = utils::trim_unicode_whitespace(content);
  if (trimmed.empty() || trimmed.starts_with('#')) return DictRowKey(true, content);
  std::string_view text = content.substr(0, tab);
  std::string_view rest = content.substr(tab + 1);
  std::string_view raw_code = rest.substr(0, rest.find('\t'));
  std::string_view code = utils::trim_unicode_whitespace(raw_code);
  if (!may_hold_white_space(text) && code.data() == raw_code.data())
    return DictRowKey(false, content.substr(0, tab + 1 + code.size()));  // already in normal form
  std::string normal = merge_text::remove_white_space(text);
  normal += '\t';
  normal.append(code);
  return DictRowKey(false, owned.emplace_back(std::move(normal)));
}

}  // namespace drel::sync
