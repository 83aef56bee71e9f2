#pragma once
// A list of relative paths held as one text and a place per path: a large folder's listing
// then costs its path bytes and 8 bytes a path, not a string object and a block for each.
// It reads as a vector of texts; a path is a view, valid while the list is not added to.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

class PathList {
  // Where a path lies in `text_`. Paths are far shorter than 16 MiB and a listing's text far
  // shorter than 1 TiB.
  struct Place {
    std::uint64_t at : 40;
    std::uint64_t size : 24;
  };

 public:
  using value_type = std::string_view;

  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::random_access_iterator_tag;

    const_iterator() = default;
    std::string_view operator*() const { return owner_->view(*at_); }
    std::string_view operator[](difference_type n) const { return owner_->view(at_[n]); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --at_;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    auto operator<=>(const const_iterator& other) const { return at_ <=> other.at_; }

   private:
    friend class PathList;
    const_iterator(const PathList* owner, std::vector<Place>::const_iterator at) : owner_(owner), at_(at) {}
    const PathList* owner_ = nullptr;
    std::vector<Place>::const_iterator at_;
  };
  using iterator = const_iterator;

  PathList() = default;
  PathList(std::initializer_list<std::string_view> paths);

  // Room for `count` paths of `bytes` in all, so that a list of known size is not grown (and
  // held twice) while the last paths come.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(std::string_view path);
  // In byte order of the paths; the text is left where it is.
  void sort();

  std::string_view operator[](std::size_t i) const { return view(places_[i]); }
  const_iterator begin() const { return {this, places_.begin()}; }
  const_iterator end() const { return {this, places_.end()}; }
  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  // The bytes of all paths together.
  std::size_t text_size() const { return text_.size(); }
  void swap(PathList& other) noexcept {
    text_.swap(other.text_);
    places_.swap(other.places_);
  }

  friend bool operator==(const PathList& a, const PathList& b);
  // Lets tests and callers compare with the texts they expect.
  friend bool operator==(const PathList& a, const std::vector<std::string>& b);

 private:
  std::string_view view(Place place) const { return std::string_view(text_).substr(place.at, place.size); }

  std::string text_;
  std::vector<Place> places_;
};

void PrintTo(const PathList& paths, std::ostream* out);

}  // namespace drel::sync
