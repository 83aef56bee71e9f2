#pragma once
// A byte source over a string that hands out at most a few bytes per read, so readers meet the
// short reads a pipe gives; an optional errno fails the read after the last byte.
#include <algorithm>
#include <cstddef>
#include <string>

#include "drel-frames/byte_source.h"

namespace drel::frames::testing {

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t most_per_read = 3, int error_at_end = 0)
      : bytes_(std::move(bytes)), most_per_read_(most_per_read), error_at_end_(error_at_end) {}

  std::expected<std::size_t, int> read_some(std::span<char> buffer) override {
    if (at_ == bytes_.size() && error_at_end_ != 0) return std::unexpected(error_at_end_);
    std::size_t n = std::min({buffer.size(), bytes_.size() - at_, most_per_read_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  // How many bytes were read so far.
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t most_per_read_;
  int error_at_end_;
  std::size_t at_ = 0;
};

}  // namespace drel::frames::testing
