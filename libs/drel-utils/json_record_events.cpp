/*
 * Routes key and object events for both readers, where the shared pass-through is not enough.
 * While a value has its own handler, events go straight to it; once that handler reports itself
 * complete, the outer object takes over again.
 */
#include "drel-utils/json_record_events.h"

namespace drel::utils::json {

bool RecordEvents::key(string_t& k) {
  if (elsewhere_ != nullptr) return elsewhere_->key(k);
  if (tree_.depth() == 1) {
    // This occurrence is the one that counts until the key comes again.
    if (auto it = diverted_.find(k); it != diverted_.end()) diverted_.erase(it);
  }
  return tree_.key(k);
}

bool RecordEvents::start_object(std::size_t size) {
  if (elsewhere_ != nullptr) return elsewhere_->start_object(size);
  if (tree_.depth() == 1 && tree_.in_object()) {
    if (ValueEvents* events = divert(tree_.pending_key())) {
      if (!tree_.null()) return false;  // its place in the tree, with the key's repetitions noted
      diverted_.insert(tree_.pending_key());
      elsewhere_ = events;
      return elsewhere_->start_object(size);
    }
  }
  return tree_.start_object(size);
}

bool MemberEvents::key(string_t& k) {
  if (value_ != nullptr) return value_->key(k);
  key_ = std::move(k);
  value_ = &member(key_);
  return true;
}

bool MemberEvents::start_object(std::size_t size) {
  // The first opening brace is the object itself: no member has been chosen yet, so passing it on
  // would fail on the null value_.
  if (!opened_) {
    opened_ = true;
    return true;
  }
  return pass([size](auto& e) { return e.start_object(size); });
}

bool MemberEvents::end_object() {
  if (value_ == nullptr) {
    ended_ = true;
    return true;
  }
  return pass([](auto& e) { return e.end_object(); });
}

}  // namespace drel::utils::json
