#pragma once
// A file map held by several owners that mostly read it: the service between rounds, the
// round it starts, the change scan. Copies share one map; a holder that changes it while
// another still holds it gets its own copy first. A large folder's map then exists once
// however many holders read it, and a round that changes nothing never copies it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "drel-sync/manifest.h"

namespace drel::sync {

class SharedFileMap {
 public:
  using const_iterator = FileMap::const_iterator;

  // No map held reads as an empty one (a moved-from holder too, as a moved-from FileMap is).
  SharedFileMap() = default;
  SharedFileMap(FileMap files) : map_(std::make_shared<FileMap>(std::move(files))) {}  // NOLINT: implicit by design
  SharedFileMap& operator=(FileMap files) {
    map_ = std::make_shared<FileMap>(std::move(files));
    return *this;
  }

  const FileMap& get() const { return map_ ? *map_ : empty_map(); }
  operator const FileMap&() const { return get(); }  // NOLINT: reads as the map it holds

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator find(const std::string& key) const { return get().find(key); }
  bool contains(const std::string& key) const { return get().contains(key); }
  const Entry& at(const std::string& key) const { return get().at(key); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }

  // The map to change: this holder's own, copied first when another holder shares it.
  FileMap& edit() {
    if (!map_) {
      map_ = std::make_shared<FileMap>();
    } else if (map_.use_count() != 1) {
      map_ = std::make_shared<FileMap>(*map_);
    } else {
      // The other holders' reads happened before they let go of the map.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *map_;
  }
  Entry& operator[](const std::string& key) { return edit()[key]; }
  std::size_t erase(const std::string& key) { return contains(key) ? edit().erase(key) : 0; }
  // Removes the entries `remove` picks; the map is only copied when one is picked.
  template <class Pred>
  std::size_t erase_if(Pred remove) {
    if (std::ranges::none_of(get(), remove)) return 0;
    return std::erase_if(edit(), remove);
  }
  // The map itself, copied only when shared; this holder is left empty.
  FileMap take() && {
    FileMap files = std::move(edit());
    map_.reset();
    return files;
  }

  // Whether two holders share one map (then nothing was copied between them).
  bool shares_with(const SharedFileMap& other) const { return map_ && map_ == other.map_; }

  friend bool operator==(const SharedFileMap& a, const SharedFileMap& b) {
    return a.map_ == b.map_ || a.get() == b.get();
  }
  friend bool operator==(const SharedFileMap& a, const FileMap& b) { return a.get() == b; }

 private:
  static const FileMap& empty_map() {
    static const FileMap empty;
    return empty;
  }

  std::shared_ptr<FileMap> map_;
};

}  // namespace drel::sync
