#pragma once
// The one way to read a JSON object into a struct: a RecordReader takes the record's known keys
// in the order the record lists them, each through a value reader (json::as_u64, a nested
// record's reader...), keeping the first error. Unknown keys are never looked at. A key of
// the record given twice is refused; what else repeats in the object is no concern of the
// record's. With a Document the repetitions are those the
// parser found and each error is noted for its position; without one, repetitions are the
// parser's business: parse_strict refuses them unless told to keep the later value.
//
// A protocol whose peers expect other error texts reads with ErrorForm::FirstInObject.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drel-utils/json.h"
#include "drel-utils/json_document.h"

namespace drel::utils::json {

// Which error a record with several faults reports, and in what words.
enum class ErrorForm {
  // The first key read that fails, its value's error followed by " (field `{name}`)".
  FirstReadNamed,
  // The error met first by a reader walking the object's members in their order (the byte
  // order of the keys), in the value reader's own words: of the values that fail, the one
  // whose key comes first; a missing key only when every present value reads well.
  FirstInObject,
};

class RecordReader {
 public:
  explicit RecordReader(const Value& object, const Document* document = nullptr)
      : object_(object), document_(document), form_(ErrorForm::FirstReadNamed) {}
  // Without a document: an error that is not the first one read cannot be placed in the text.
  RecordReader(const Value& object, ErrorForm form) : object_(object), document_(nullptr), form_(form) {}

  // A key that must be present.
  template <class T, class Read>
  void required(std::string_view name, T& out, Read read) {
    if (done() || refused_as_repeated(name)) return;
    const Value* field = find_field(object_, name);
    if (field == nullptr) {
      if (!missing_) missing_ = missing_field(name);
      if (document_ != nullptr) document_->note_missing(object_);
      return;
    }
    take(name, *field, out, read);
  }

  // A key that keeps `out` as it is when absent; null goes to `read` like any value.
  template <class T, class Read>
  void optional(std::string_view name, T& out, Read read) {
    if (done() || refused_as_repeated(name)) return;
    const Value* field = find_field(object_, name);
    if (field != nullptr) take(name, *field, out, read);
  }

  std::expected<void, std::string> finish() const {
    if (error_) return std::unexpected(error_->text);
    if (missing_) return std::unexpected(*missing_);
    return {};
  }

 private:
  struct KeyError {
    std::string key;
    std::string text;
  };

  // In reading order the first fault ends the reading; in the object's order a key read later
  // may still come first.
  bool done() const { return form_ == ErrorForm::FirstReadNamed && (error_ || missing_); }

  void keep(std::string_view name, std::string text) {
    if (error_ && error_->key <= name) return;
    error_ = KeyError{std::string(name), std::move(text)};
  }

  bool refused_as_repeated(std::string_view name) {
    if (document_ == nullptr || !document_->repeated(object_, name)) return false;
    keep(name, duplicate_field(name));
    document_->note_repeat(object_, name);
    return true;
  }

  template <class T, class Read>
  void take(std::string_view name, const Value& field, T& out, Read read) {
    auto value = [&] {
      // A reader of a nested record gets the document too.
      if constexpr (std::is_invocable_v<Read, const Value&, const Document*>)
        return read(field, document_);
      else
        return read(field);
    }();
    if (!value) {
      keep(name, form_ == ErrorForm::FirstReadNamed ? value.error() + " (field `" + std::string(name) + "`)"
                                                    : std::move(value.error()));
      if (document_ != nullptr) document_->note_value(object_, name);
      return;
    }
    out = std::move(*value);
  }

  const Value& object_;
  const Document* document_;
  ErrorForm form_;
  std::optional<KeyError> error_;       // a present key's value or repetition
  std::optional<std::string> missing_;  // the first required key found absent
};

// A reader for an optional member that may also be null: null reads as absent, anything else
// through `read`.
template <class Read>
auto or_null(Read read) {
  using T = typename decltype(read(std::declval<const Value&>()))::value_type;
  return [read](const Value& value) -> std::expected<std::optional<T>, std::string> {
    if (value.is_null()) return std::optional<T>{};
    auto got = read(value);
    if (!got) return std::unexpected(got.error());
    return std::optional<T>{std::move(*got)};
  };
}

}  // namespace drel::utils::json
