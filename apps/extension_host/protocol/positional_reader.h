#pragma once
// The positional form of a record: its fields as the elements of an array, in the record's
// order, read through the same field list as the object form (RecordReader's required and
// optional). Elements run out: a required field is then an error, any other keeps its
// default. The first error ends the reading; elements beyond the fields are an error too.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "extension_host/protocol/msg.h"
#include "extension_host/protocol/value_errors.h"

namespace drel::ext_host {

class PositionalReader {
 public:
  // `record` names the record in the error for too few elements.
  PositionalReader(std::span<const JsonValue> elements, std::string_view record)
      : elements_(elements), record_(record) {}

  template <class T, class Read>
  void required(std::string_view /*name*/, T& out, Read read) {
    next(out, read, true);
  }
  template <class T, class Read>
  void optional(std::string_view /*name*/, T& out, Read read) {
    next(out, read, false);
  }

  std::expected<void, std::string> finish() const {
    // The expected count is the record's whole field list, known only once it was read.
    if (short_at_)
      return std::unexpected(invalid_length(
          *short_at_, "struct " + std::string(record_) + " with " + std::to_string(fields_) + " elements"));
    if (error_) return std::unexpected(*error_);
    if (elements_.size() > fields_)
      return std::unexpected(invalid_length(elements_.size(), std::to_string(fields_) + " elements in sequence"));
    return {};
  }

 private:
  template <class T, class Read>
  void next(T& out, Read read, bool required) {
    std::size_t index = fields_++;
    if (short_at_ || error_) return;
    if (index >= elements_.size()) {
      if (required) short_at_ = index;
      return;
    }
    auto value = read(elements_[index]);
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  std::span<const JsonValue> elements_;
  std::string_view record_;
  std::size_t fields_ = 0;
  std::optional<std::size_t> short_at_;
  std::optional<std::string> error_;
};

}  // namespace drel::ext_host
