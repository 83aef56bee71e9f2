#pragma once
// Reads the known keys of one JSON object into a record, keeping the first error. Unknown
// keys are never looked at; duplicate keys were already refused by the strict parser.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::ipc {

class RecordReader {
 public:
  explicit RecordReader(const utils::json::Value& object) : object_(object) {}

  // A key that must be present.
  template <class T, class Read>
  void required(std::string_view name, T& out, Read read) {
    if (error_) return;
    const utils::json::Value* field = utils::json::find_field(object_, name);
    if (field == nullptr) {
      error_ = utils::json::missing_field(name);
      return;
    }
    take(name, *field, out, read);
  }

  // A key that keeps `out` as it is when absent; null goes to `read` like any value.
  template <class T, class Read>
  void optional(std::string_view name, T& out, Read read) {
    if (error_) return;
    const utils::json::Value* field = utils::json::find_field(object_, name);
    if (field != nullptr) take(name, *field, out, read);
  }

  std::expected<void, std::string> finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  template <class T, class Read>
  void take(std::string_view name, const utils::json::Value& field, T& out, Read read) {
    auto value = read(field);
    if (!value) {
      error_ = value.error() + " (field `" + std::string(name) + "`)";
      return;
    }
    out = std::move(*value);
  }

  const utils::json::Value& object_;
  std::optional<std::string> error_;
};

}  // namespace drel::ipc
