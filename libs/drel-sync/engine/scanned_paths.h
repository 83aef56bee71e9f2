#pragma once
// The paths a folder's scan listed, ascending by bytes, read once from the first to the last. A
// store may hand them out from what it holds anyway (its hash cache), so a large folder's
// listing is never held whole beside the hashes a round gathers from it.
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

class ScannedPaths {
 public:
  // The next path, or none after the last; what it shows lasts until the next call.
  using Next = std::function<std::optional<std::string_view>()>;

  ScannedPaths() = default;
  // Paths held whole, ascending; each goes once the next one is asked for.
  explicit ScannedPaths(std::vector<std::string> paths);
  // `count` paths of `bytes` in all, as `next` gives them.
  ScannedPaths(Next next, std::size_t count, std::size_t bytes);

  // In all, read or not: room for what the paths lead to can be made once.
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  std::optional<std::string_view> next() { return next_ ? next_() : std::nullopt; }
  // The paths not read yet.
  std::vector<std::string> rest();

  // A range-for reads them, as `next` does.
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(ScannedPaths* paths) : paths_(paths), at_(paths->next()) {}
    std::string_view operator*() const { return *at_; }
    iterator& operator++() {
      at_ = paths_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !at_; }

   private:
    ScannedPaths* paths_ = nullptr;
    std::optional<std::string_view> at_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Next next_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace drel::sync
