#include "drel-utils/json_tree_builder.h"

namespace drel::utils::json {

bool TreeBuilder::key(string_t& k) {
  Value& object = *stack_.back();
  auto existing = object.find(k);
  if (existing != object.end()) {
    if (repeated_ != nullptr) {
      repeated_->emplace(&object.get_ref<Value::object_t&>(), k);
      // The earlier value is dropped, and with it what repeated inside it: its member tables
      // are freed, and a later object could be given the same address.
      forget_repeats_in(*existing);
    } else if (refuse_repeats_) {
      return fail(duplicate_field(k));
    }
    object.erase(existing);  // the last of duplicate keys wins
  }
  key_ = std::move(k);
  return true;
}

void TreeBuilder::forget_repeats_in(const Value& dropped) {
  RepeatedKeys& repeats = *repeated_;
  if (repeats.empty() || !dropped.is_structured()) return;
  if (dropped.is_object()) {
    const void* identity = &dropped.get_ref<const Value::object_t&>();
    auto it = repeats.lower_bound(std::pair<const void*, std::string>(identity, std::string()));
    while (it != repeats.end() && it->first == identity) it = repeats.erase(it);
  }
  for (const Value& member : dropped) forget_repeats_in(member);
}

bool TreeBuilder::put(Value v) {
  started_ = true;
  if (stack_.empty()) {
    root_ = std::move(v);
    return true;
  }
  Value& parent = *stack_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(v));
  } else {
    parent[key_] = std::move(v);
  }
  return true;
}

bool TreeBuilder::open(Value container) {
  started_ = true;
  Value* slot = nullptr;
  if (stack_.empty()) {
    root_ = std::move(container);
    slot = &root_;
  } else {
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(container));
      slot = &parent.back();
    } else {
      slot = &(parent[key_] = std::move(container));
    }
  }
  stack_.push_back(slot);
  return true;
}

}  // namespace drel::utils::json
