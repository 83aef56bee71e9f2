#pragma once
// The results of reading the values of a JSON map one key at a time, as a streaming reader
// meets them (json_record_events.h), gathered as a reader of the whole parsed map gives them.
#include <expected>
#include <map>
#include <string>
#include <utility>

namespace drel::utils {

// Values read one per key of a map where a repeated key is no error: the later value counts,
// and the map's error is that of the first key (in byte order) whose value failed.
template <class T>
class KeyedResults {
 public:
  void put(const std::string& key, std::expected<T, std::string> result) {
    if (!result) {
      items_.erase(key);
      errors_.insert_or_assign(key, std::move(result.error()));
      return;
    }
    errors_.erase(key);
    // The texts this reads were written in key order: each entry goes at the end.
    if (items_.empty() || items_.rbegin()->first < key)
      items_.emplace_hint(items_.end(), key, std::move(*result));
    else
      items_.insert_or_assign(key, std::move(*result));
  }
  std::expected<std::map<std::string, T>, std::string> finish() && {
    if (!errors_.empty()) return std::unexpected(std::move(errors_.begin()->second));
    return std::move(items_);
  }

 private:
  std::map<std::string, T> items_;
  std::map<std::string, std::string> errors_;
};

}  // namespace drel::utils
