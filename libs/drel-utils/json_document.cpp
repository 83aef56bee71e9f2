#include "drel-utils/json_document.h"

namespace drel::utils::json {
namespace {

// One step from a value to a member of it: an object key or an array index.
struct Step {
  std::optional<std::size_t> index;
  std::string key;
};

// The steps from `node` down to `target`, found by identity.
bool path_to(const Value& node, const Value* target, std::vector<Step>& path) {
  if (&node == target) return true;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      path.push_back({std::nullopt, it.key()});
      if (path_to(it.value(), target, path)) return true;
      path.pop_back();
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      path.push_back({i, {}});
      if (path_to(node[i], target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// Moves through a text that is known to be valid JSON, to find byte offsets again.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) { space(); }

  std::size_t offset() const { return at_; }

  // Into the member `key` (its last occurrence, the one the document kept) or the element
  // `index` of the value at hand. False when there is no such member or element.
  bool enter(const Step& step) {
    if (step.index) {
      if (peek() != '[') return false;
      ++at_;
      for (std::size_t i = 0; i < *step.index; ++i) {
        skip_value();
        space();
        if (peek() != ',') return false;
        ++at_;
        space();
      }
      space();
      return peek() != ']';
    }
    std::optional<std::size_t> found;
    bool ok = members([&](const std::string& key, std::size_t, std::size_t value_start, std::size_t) {
      if (key == step.key) found = value_start;
      return true;
    });
    if (!ok || !found) return false;
    at_ = *found;
    return true;
  }

  // Just after the value at hand.
  std::size_t end_of_value() {
    skip_value();
    return at_;
  }

  // Just after the value of the member `key` (last occurrence) of the object at hand.
  std::optional<std::size_t> end_of_member_value(std::string_view key) {
    std::optional<std::size_t> found;
    members([&](const std::string& k, std::size_t, std::size_t, std::size_t value_end) {
      if (k == key) found = value_end;
      return true;
    });
    return found;
  }

  // Just after the second occurrence of `key` in the object at hand.
  std::optional<std::size_t> end_of_second_key(std::string_view key) {
    std::optional<std::size_t> found;
    int seen = 0;
    members([&](const std::string& k, std::size_t key_end, std::size_t, std::size_t) {
      if (k == key && ++seen == 2) {
        found = key_end;
        return false;
      }
      return true;
    });
    return found;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // The string token at hand, undecoded, quotes included.
  std::string_view string_token() {
    std::size_t start = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    at_ = std::min(at_ + 1, text_.size());
    return text_.substr(start, at_ - start);
  }

  void skip_value() {
    space();
    char c = peek();
    if (c == '"') {
      string_token();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char here = peek();
        if (here == '"') {
          string_token();
          continue;
        }
        if (here == '{' || here == '[') ++depth;
        if (here == '}' || here == ']') --depth;
        ++at_;
      } while (depth > 0 && at_ < text_.size());
    } else {
      while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
    }
  }

  // Calls `visit(key, key_end, value_start, value_end)` for each member of the object at
  // hand until it returns false; leaves the walker at the start of that object. False when
  // the value at hand is no object.
  template <class Visit>
  bool members(Visit visit) {
    const std::size_t start = at_;
    if (peek() != '{') return false;
    ++at_;
    space();
    while (peek() == '"') {
      std::string_view token = string_token();
      const std::size_t key_end = at_;
      std::string key;
      try {
        key = Value::parse(token).get<std::string>();
      } catch (const std::exception&) {
        break;
      }
      space();
      ++at_;  // the colon
      space();
      const std::size_t value_start = at_;
      skip_value();
      const std::size_t value_end = at_;
      space();
      if (!visit(key, key_end, value_start, value_end)) break;
      if (peek() != ',') break;
      ++at_;
      space();
    }
    at_ = start;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<Document, ParseError> Document::parse(std::string_view text, std::size_t max_depth) {
  RepeatedKeys repeated;
  auto value = parse_strict(text, {.reject_duplicate_keys = true, .max_depth = max_depth, .repeated_keys = &repeated});
  if (!value) return std::unexpected(std::move(value.error()));
  return Document(text, std::move(*value), std::move(repeated));
}

bool Document::repeated(const Value& object, std::string_view key) const {
  if (repeated_.empty() || !object.is_object()) return false;
  const void* identity = &object.get_ref<const Value::object_t&>();
  return repeated_.contains(std::pair<const void*, std::string>(identity, std::string(key)));
}

void Document::note(const Value& object, std::string_view key, Spot spot) const {
  if (!note_) note_ = Note{&object, std::string(key), spot};
}

void Document::note_missing(const Value& object) const { note(object, {}, Spot::ObjectEnd); }
void Document::note_value(const Value& object, std::string_view key) const { note(object, key, Spot::ValueEnd); }
void Document::note_repeat(const Value& object, std::string_view key) const { note(object, key, Spot::SecondKey); }

std::optional<std::size_t> Document::offset_of(const Note& n) const {
  std::vector<Step> path;
  if (!path_to(root_, n.object, path)) return std::nullopt;
  Walker walker(text_);
  for (const Step& step : path)
    if (!walker.enter(step)) return std::nullopt;
  switch (n.spot) {
    case Spot::ObjectEnd: return walker.end_of_value();
    case Spot::ValueEnd: return walker.end_of_member_value(n.key);
    case Spot::SecondKey: return walker.end_of_second_key(n.key);
  }
  return std::nullopt;
}

ParseError Document::locate(std::string message) const {
  std::optional<std::size_t> offset;
  if (note_) offset = offset_of(*note_);
  if (!offset) offset = Walker(text_).end_of_value();
  // The column counts the bytes before the spot: it is that of the last byte of what is meant.
  return error_at(text_, *offset, std::move(message));
}

}  // namespace drel::utils::json
