#include "drel-sync/learn/learn_state.h"

#include <bit>
#include <cstring>
#include <functional>

#include "drel-utils/json.h"
#include "drel-utils/json_string.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

namespace json = utils::json;
using json::OrderedValue;

OrderedValue index_value(const Index& index) {
  OrderedValue objects = OrderedValue::object();
  for (const auto& [name, hash] : index.objects) objects[name] = hash;
  OrderedValue out = OrderedValue::object();
  out["gen"] = index.gen;
  out["objects"] = std::move(objects);
  out["owner"] = index.owner;
  return out;
}

// The bytes of a word of eight that JSON escapes (control characters, quotation mark,
// backslash), as the high bit of each; bytes of multi-byte characters pass. A byte above one
// that is marked may be marked falsely, but the first one marked is always true.
std::uint64_t escaped_bytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto zeros = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
  return control | zeros(word ^ (kOnes * '"')) | zeros(word ^ (kOnes * '\\'));
}

// How many bytes of the word, in memory order, come before the first one marked.
std::size_t bytes_before_first(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
}

// append_escaped_utf8's bytes, written into room made once and passed a word at a time: the
// tables and contributions have a tab and a line feed in every row, so the bytes before the
// first one to escape go together, and appending the runs between them one by one costs more
// than the rest of a save.
void append_escaped_state_text(std::string& out, std::string_view valid_utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::size_t kLongestEscape = 6;  // a backslash, "u00" and two hex digits
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + kLongestEscape * valid_utf8.size(), [&](char* buffer, std::size_t) {
    char* to = buffer + start;
    const char* from = valid_utf8.data();
    const char* const end = from + valid_utf8.size();
    while (from != end) {
      std::uint64_t word = 0;
      if (end - from >= 8) {
        std::memcpy(&word, from, sizeof word);
        const std::uint64_t marks = escaped_bytes(word);
        // The whole word is copied: the room left past `to` holds eight bytes and more, and
        // what follows the plain ones is written over.
        std::memcpy(to, from, sizeof word);
        const std::size_t plain = marks == 0 ? sizeof word : bytes_before_first(marks);
        to += plain;
        from += plain;
        if (marks == 0) continue;
      }
      const auto c = static_cast<unsigned char>(*from++);
      if (c >= 0x20 && c != '"' && c != '\\') {
        *to++ = static_cast<char>(c);
        continue;
      }
      *to++ = '\\';
      switch (c) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '\b': *to++ = 'b'; break;
        case '\f': *to++ = 'f'; break;
        case '\n': *to++ = 'n'; break;
        case '\r': *to++ = 'r'; break;
        case '\t': *to++ = 't'; break;
        default:
          *to++ = 'u';
          *to++ = '0';
          *to++ = '0';
          *to++ = kHex[c >> 4];
          *to++ = kHex[c & 0xF];
      }
    }
    return static_cast<std::size_t>(to - buffer);
  });
}

// The indented form of the generic writer, written straight out: the state holds whole tables
// and contributions, and copying them into a document, or even into one text, costs more than
// the write itself. The text leaves in pieces of about kPiece bytes.
class IndentedWriter {
 public:
  explicit IndentedWriter(const std::function<void(std::string_view)>& sink) : sink_(&sink) {
    out_.reserve(kPiece + kPiece / 2);
  }
  void finish() {
    if (!out_.empty()) (*sink_)(out_);
    out_.clear();
  }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    next_line();
    json::append_json_string(out_, name);
    out_ += ": ";
  }
  void element() { next_line(); }
  void text(std::string_view value) {
    if (!utils::is_valid_utf8(value)) {
      json::append_json_string(out_, value);
      pass_on();
      return;
    }
    out_ += '"';
    for (std::size_t at = 0; at < value.size(); at += kPiece) {
      append_escaped_state_text(out_, value.substr(at, kPiece));
      pass_on();
    }
    out_ += '"';
  }
  void number(std::uint64_t value) { out_ += std::to_string(value); }
  // Bytes written so far, those passed on and those still held.
  std::uint64_t written() const { return passed_ + out_.size(); }
  void null() { out_ += "null"; }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void pass_on() {
    if (out_.size() < kPiece) return;
    (*sink_)(out_);
    passed_ += out_.size();
    out_.clear();
  }
  void open(char bracket) {
    out_ += bracket;
    empty_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) indent();
    out_ += bracket;
  }
  void next_line() {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    indent();
  }
  void indent() {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }

  const std::function<void(std::string_view)>* sink_;
  std::string out_;
  std::uint64_t passed_ = 0;
  std::vector<bool> empty_;  // per open bracket: nothing written inside yet
};

void write_seen(IndentedWriter& w, const std::map<std::string, std::uint64_t>& seen) {
  w.begin_object();
  for (const auto& [id, gen] : seen) {
    w.key(id);
    w.number(gen);
  }
  w.end_object();
}

void write_index(IndentedWriter& w, const Index& index) {
  w.begin_object();
  w.key("gen");
  w.number(index.gen);
  w.key("objects");
  w.begin_object();
  for (const auto& [name, hash] : index.objects) {
    w.key(name);
    w.text(hash);
  }
  w.end_object();
  w.key("owner");
  w.text(index.owner);
  w.end_object();
}

void write_groups(IndentedWriter& w, const std::map<std::string, GroupState>& groups) {
  w.begin_object();
  for (const auto& [name, group] : groups) {
    w.key(name);
    w.begin_object();
    w.key("contrib");
    w.text(group.contrib);
    w.key("base");
    w.text(group.base);
    w.key("last_base");
    w.text(group.last_base);
    w.key("base_at");
    w.number(group.base_at);
    w.key("peer_seen");
    write_seen(w, group.peer_seen);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::string learn_state_to_text(const LearnState& state) {
  std::string out;
  write_learn_state_text(state, [&](std::string_view piece) { out += piece; });
  return out;
}

LastOkPlace write_learn_state_text(const LearnState& state, const std::function<void(std::string_view)>& piece) {
  IndentedWriter w(piece);
  w.begin_object();
  w.key("version");
  w.number(state.version);
  w.key("library");
  w.text(state.library);
  w.key("groups");
  write_groups(w, state.groups);
  w.key("pending");
  if (state.pending) {
    w.begin_object();
    w.key("token");
    w.text(state.pending->token);
    w.key("groups");
    write_groups(w, state.pending->groups);
    w.end_object();
  } else {
    w.null();
  }
  w.key("last_ok");
  LastOkPlace last_ok{w.written(), 0};
  w.number(state.last_ok);
  last_ok.digits = w.written() - last_ok.offset;
  w.key("index_gen");
  w.number(state.index_gen);
  w.key("peer_seen");
  write_seen(w, state.peer_seen);
  w.key("own_index");
  if (state.own_index) {
    write_index(w, *state.own_index);
  } else {
    w.null();
  }
  w.key("peer_index");
  w.begin_object();
  for (const auto& [id, index] : state.peer_index) {
    w.key(id);
    write_index(w, index);
  }
  w.end_object();
  w.key("device");
  w.text(state.device);
  w.key("retire");
  w.begin_array();
  for (const std::string& id : state.retire) {
    w.element();
    w.text(id);
  }
  w.end_array();
  w.key("owner_nonce");
  w.text(state.owner_nonce);
  w.end_object();
  w.finish();
  return last_ok;
}

std::string index_to_compact_json(const Index& index) { return json::dump_compact(index_value(index)); }

}  // namespace drel::sync
