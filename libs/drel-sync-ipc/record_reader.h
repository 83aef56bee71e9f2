#pragma once
// Reads the known keys of one JSON object into a record, keeping the first error. Unknown
// keys are never looked at. A key of the record given twice is refused; what else repeats
// in the object is no concern of the record's. With a Document the repetitions are those the
// parser found and each error is noted for its position; without one the object came from
// parse_strict, which already refused every repeated key.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "drel-utils/json.h"
#include "drel-utils/json_document.h"

namespace drel::ipc {

class RecordReader {
 public:
  explicit RecordReader(const utils::json::Value& object, const utils::json::Document* document = nullptr)
      : object_(object), document_(document) {}

  // A key that must be present.
  template <class T, class Read>
  void required(std::string_view name, T& out, Read read) {
    if (error_ || refused_as_repeated(name)) return;
    const utils::json::Value* field = utils::json::find_field(object_, name);
    if (field == nullptr) {
      error_ = utils::json::missing_field(name);
      if (document_ != nullptr) document_->note_missing(object_);
      return;
    }
    take(name, *field, out, read);
  }

  // A key that keeps `out` as it is when absent; null goes to `read` like any value.
  template <class T, class Read>
  void optional(std::string_view name, T& out, Read read) {
    if (error_ || refused_as_repeated(name)) return;
    const utils::json::Value* field = utils::json::find_field(object_, name);
    if (field != nullptr) take(name, *field, out, read);
  }

  std::expected<void, std::string> finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  bool refused_as_repeated(std::string_view name) {
    if (document_ == nullptr || !document_->repeated(object_, name)) return false;
    error_ = utils::json::duplicate_field(name);
    document_->note_repeat(object_, name);
    return true;
  }

  template <class T, class Read>
  void take(std::string_view name, const utils::json::Value& field, T& out, Read read) {
    auto value = [&] {
      // A reader of a nested record gets the document too.
      if constexpr (std::is_invocable_v<Read, const utils::json::Value&, const utils::json::Document*>)
        return read(field, document_);
      else
        return read(field);
    }();
    if (!value) {
      error_ = value.error() + " (field `" + std::string(name) + "`)";
      if (document_ != nullptr) document_->note_value(object_, name);
      return;
    }
    out = std::move(*value);
  }

  const utils::json::Value& object_;
  const utils::json::Document* document_;
  std::optional<std::string> error_;
};

}  // namespace drel::ipc
