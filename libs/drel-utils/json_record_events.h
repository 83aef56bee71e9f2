#pragma once
// Readers of a large JSON text that keep only what they need (see json_stream.h): a record
// whose small members are built as a tree while its large ones go elsewhere, and an object
// read one member at a time.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "drel-utils/json.h"
#include "drel-utils/json_document.h"
#include "drel-utils/json_tree_builder.h"

namespace drel::utils::json {

// The events a reader hands on unchanged to whichever events its `pass` picks.
template <class Reader>
class PassingEvents : public ValueEvents {
 public:
  bool null() override {
    return reader().pass([](auto& e) { return e.null(); });
  }
  bool boolean(bool v) override {
    return reader().pass([v](auto& e) { return e.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return reader().pass([v](auto& e) { return e.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return reader().pass([v](auto& e) { return e.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return reader().pass([&](auto& e) { return e.number_float(v, s); });
  }
  bool string(string_t& v) override {
    return reader().pass([&](auto& e) { return e.string(v); });
  }
  bool start_array(std::size_t size) override {
    return reader().pass([size](auto& e) { return e.start_array(size); });
  }
  bool end_array() override {
    return reader().pass([](auto& e) { return e.end_array(); });
  }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
};

// One value built as a tree, repeated keys noted as Document notes them, except the members of
// the top object that `divert` takes: an object given to one of them goes to the events it
// returns, and the tree keeps null in its place.
class RecordEvents : public PassingEvents<RecordEvents> {
 public:
  RecordEvents() = default;
  RecordEvents(const RecordEvents&) = delete;
  RecordEvents& operator=(const RecordEvents&) = delete;

  bool key(string_t& k) override;
  bool start_object(std::size_t size) override;
  bool end_object() override {
    return pass([](auto& e) { return e.end_object(); });
  }
  bool complete() const override { return tree_.complete(); }

  // Whether the value that counts of the top object's member `key` (its last) went elsewhere.
  bool diverted(std::string_view key) const { return diverted_.contains(key); }
  // The tree with its repetitions; the events are spent.
  Document take_document() { return Document::assembled(tree_.take(), std::move(repeated_)); }

 protected:
  // The events to take the object given to the top object's member `key`, or null to build it
  // in the tree. Called again when the key repeats: the later value counts.
  virtual ValueEvents* divert(const std::string& key) = 0;

 private:
  friend class PassingEvents<RecordEvents>;
  template <class Event>
  bool pass(Event event) {
    if (elsewhere_ == nullptr) return event(tree_);
    const bool ok = event(*elsewhere_);
    if (elsewhere_->complete()) elsewhere_ = nullptr;
    return ok;
  }

  RepeatedKeys repeated_;
  TreeBuilder tree_{true, &repeated_};
  ValueEvents* elsewhere_ = nullptr;
  std::set<std::string, std::less<>> diverted_;
};

// An object read one member at a time: each member's value goes to the events `member` gives,
// and `member_end` is called once it is complete. Only ever given an object.
class MemberEvents : public PassingEvents<MemberEvents> {
 public:
  MemberEvents() = default;
  MemberEvents(const MemberEvents&) = delete;
  MemberEvents& operator=(const MemberEvents&) = delete;

  bool key(string_t& k) override;
  bool start_object(std::size_t size) override;
  bool end_object() override;
  bool complete() const override { return ended_; }

 protected:
  virtual ValueEvents& member(const std::string& key) = 0;
  virtual void member_end(const std::string& key) = 0;

 private:
  friend class PassingEvents<MemberEvents>;
  template <class Event>
  bool pass(Event event) {
    if (value_ == nullptr) return false;  // a value where a key belongs: the parser never does this
    const bool ok = event(*value_);
    if (value_->complete()) {
      value_ = nullptr;
      member_end(key_);
    }
    return ok;
  }

  bool opened_ = false;
  bool ended_ = false;
  std::string key_;
  ValueEvents* value_ = nullptr;
};

}  // namespace drel::utils::json
