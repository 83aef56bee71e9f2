#pragma once
// A short list of content hashes that most records leave empty, such as the versions an entry
// absorbed: it holds one pointer, and a block only when it has hashes, where a vector holds
// three. A large folder's maps then pay 8 bytes per entry for it, not 24. It reads as the
// vector it holds.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "drel-sync/content_hash.h"

namespace drel::sync {

class HashList {
 public:
  using value_type = ContentHash;
  using const_iterator = std::vector<ContentHash>::const_iterator;
  using iterator = const_iterator;

  HashList() = default;
  // Implicit: a list is written as the hashes it holds.
  HashList(std::vector<ContentHash> hashes) { assign(std::move(hashes)); }  // NOLINT(google-explicit-constructor)
  HashList(std::initializer_list<ContentHash> hashes) : HashList(std::vector<ContentHash>(hashes)) {}
  HashList(const HashList& other) : HashList(other.get()) {}
  HashList(HashList&&) noexcept = default;
  HashList& operator=(const HashList& other) {
    if (this != &other) assign(other.get());
    return *this;
  }
  HashList& operator=(HashList&&) noexcept = default;
  ~HashList() = default;

  const std::vector<ContentHash>& get() const { return hashes_ ? *hashes_ : empty_list(); }
  operator const std::vector<ContentHash>&() const { return get(); }  // NOLINT(google-explicit-constructor)

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return !hashes_; }
  const ContentHash& operator[](std::size_t i) const { return get()[i]; }
  const ContentHash& front() const { return get().front(); }
  const ContentHash& back() const { return get().back(); }

  void push_back(ContentHash hash) {
    if (!hashes_) hashes_ = std::make_unique<std::vector<ContentHash>>();
    hashes_->push_back(std::move(hash));
  }
  void clear() { hashes_.reset(); }

  friend bool operator==(const HashList& a, const HashList& b) { return a.get() == b.get(); }

 private:
  static const std::vector<ContentHash>& empty_list() {
    static const std::vector<ContentHash> none;
    return none;
  }
  // An empty list holds no block.
  void assign(std::vector<ContentHash> hashes) {
    if (hashes.empty())
      hashes_.reset();
    else
      hashes_ = std::make_unique<std::vector<ContentHash>>(std::move(hashes));
  }

  std::unique_ptr<std::vector<ContentHash>> hashes_;
};

}  // namespace drel::sync
