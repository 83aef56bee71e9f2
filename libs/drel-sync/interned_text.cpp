/*
 * Keeps one process-wide set of texts behind a mutex and hands out the addresses of its nodes,
 * which InternedText compares instead of characters. PendingTexts fills a set of its own without
 * the lock, so one table must not be used from two threads at once.
 */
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

// Nodes of a set never move, so the addresses handed out stay valid.
struct Pool {
  std::mutex mutex;
  std::set<std::string, std::less<>> texts;
};

Pool& pool() {
  static Pool held;
  return held;
}

// The empty text has a fixed address outside the pool, so it takes no lock and held_count() leaves
// it out.
const std::string* interned(std::string_view text) {
  if (text.empty()) return &empty_interned_text();
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto it = p.texts.find(text);
  if (it == p.texts.end()) it = p.texts.emplace(text).first;
  return &*it;
}

}  // namespace

bool InternedText::is_held(std::string_view text) {
  if (text.empty()) return true;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.texts.contains(text);
}

std::size_t InternedText::held_count() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.texts.size();
}

InternedText::InternedText() : text_(&empty_interned_text()) {}

InternedText::InternedText(std::string_view text) : text_(interned(text)) {}

InternedText PendingTexts::hold(std::string_view text) {
  if (text.empty()) return {};
  // A repeat of the previous text skips the set lookup.
  if (last_ == nullptr || *last_ != text) {
    auto it = texts_.find(text);
    if (it == texts_.end()) it = texts_.emplace(text).first;
    last_ = &*it;
  }
  return {InternedText::Pending{}, last_};
}

}  // namespace drel::sync
