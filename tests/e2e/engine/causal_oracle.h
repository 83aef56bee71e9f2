#pragma once
// What each device of a random schedule knew when its user changed something, and what the
// library should therefore hold once edits stop.
//
// A file is made of items: a text file is one item (its content), a dictionary row is an
// item named by its first column, a settings key is an item named by the key. Every value a
// user writes is a unique token. A change knows everything its device knew: its own earlier
// changes, every version a round of it read to the end, and every value it shows (with what
// the change that wrote that value knew). From that the oracle judges the final folders:
// - stranded: a value no later or concurrent change of its item contradicts is missing from
//   the item on some device (kept in a copy at best); a removal contradicts no concurrent
//   value, which outlives it;
// - stale: an item holds a value that a change knowing it had replaced by another;
// - brought back: an item holds a value a change knowing it had removed (a row or key
//   deleted, the file deleted or renamed away), unless a change made concurrently with that
//   deletion, holding the value, asks for the file to stay (counted as a justified return).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drel::test {

struct OracleFigures {
  std::uint64_t stranded = 0;
  std::uint64_t stale = 0;
  std::uint64_t brought_back = 0;
  std::uint64_t justified_returns = 0;
  std::uint64_t idle_copies = 0;  // conflict copies that hold nothing their file lacks
};

class CausalOracle {
 public:
  using Files = std::map<std::string, std::string>;

  // The items of a synced file and the token each holds.
  static std::map<std::string, std::string> items_of(const std::string& path, const std::string& content);

  // The user of `device` sees its folder: it knows each write whose value it shows.
  void observe(const std::string& device, const Files& folder);

  // A user's changes, made knowing what the device knows.
  void set(const std::string& device, const std::string& path, const std::string& item, const std::string& value);
  void remove_item(const std::string& device, const std::string& path, const std::string& item);
  void remove_file(const std::string& device, const std::string& path);

  // A round of `device` that ran to its end and saved its state: it read every version
  // published before it and published everything it knew.
  void synced(const std::string& device);

  // Judges the folders once edits stopped; `why` (when given) gets one line per finding.
  OracleFigures judge(const std::map<std::string, Files>& folders, std::vector<std::string>* why = nullptr) const;

 private:
  using Known = std::vector<bool>;  // by change number

  struct Change {
    std::string device;
    std::string path;
    std::string item;                  // empty with `whole_file`
    std::optional<std::string> value;  // none for a removal
    bool whole_file = false;
    Known knew;  // the changes it knew, itself excluded
  };

  void record(Change change);
  bool knew(std::size_t later, std::size_t earlier) const;
  static void unite(Known& into, const Known& from);
  // Whether change `c` concerns item `item` of `path` (its own change or its file's removal).
  bool touches(const Change& c, const std::string& path, const std::string& item) const;

  enum class Verdict { Fine, Stranded, Stale, BroughtBack, Justified };
  Verdict judge_item(const std::string& path, const std::string& item, const std::optional<std::string>& held,
                     std::string& note) const;

  static std::string write_key(const std::string& path, const std::string& item, const std::string& value);

  std::vector<Change> changes_;
  std::map<std::string, std::vector<std::size_t>> writes_;  // by write_key
  std::map<std::string, Known> known_;
  Known published_;
};

}  // namespace drel::test
