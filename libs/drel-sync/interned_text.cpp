#include "drel-sync/interned_text.h"

#include <functional>
#include <mutex>
#include <set>

namespace drel::sync {
namespace {

const std::string& empty_interned_text() {
  static const std::string empty;
  return empty;
}

const std::string* interned(std::string_view text) {
  if (text.empty()) return &empty_interned_text();
  // Nodes of a set never move, so the addresses handed out stay valid.
  static std::mutex mutex;
  static std::set<std::string, std::less<>> texts;
  std::lock_guard lock(mutex);
  auto it = texts.find(text);
  if (it == texts.end()) it = texts.emplace(text).first;
  return &*it;
}

}  // namespace

InternedText::InternedText() : text_(&empty_interned_text()) {}

InternedText::InternedText(std::string_view text) : text_(interned(text)) {}

}  // namespace drel::sync
