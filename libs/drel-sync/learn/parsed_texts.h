#pragma once
// The group's own contribution and table as last parsed, kept for the steps and rounds after:
// every step of a round reads them, and a large one costs more to parse than the step's own work.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/learn_kind.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// Parses a group's contribution texts and holds its table's rows, each once while its text stays.
class ParsedTexts {
 public:
  // The contribution a text of the group's state holds (its own contribution). An empty text is
  // the empty contribution. The pointer stays valid until two other texts of the group were asked for.
  LearnResult<const Contribution*> contribution(const std::string& group, LearnKind kind, const std::string& text);
  // The same, handed over to be changed. `formatted`: the text is format_contribution of it.
  struct Taken {
    Contribution contribution;
    bool formatted = false;
  };
  LearnResult<Taken> take_contribution(const std::string& group, LearnKind kind, const std::string& text);
  // Gives back a contribution with format_contribution's text of it.
  void keep_contribution(const std::string& group, const std::string& formatted, Contribution contribution);

  // The group's table last read, when the file's text is still `text`.
  const LoadedTable* table(const std::string& group, std::string_view text) const;
  void keep_table(const std::string& group, LoadedTable table) { tables_[group] = std::move(table); }
  void forget_table(const std::string& group) { tables_.erase(group); }

  // Forgets the contributions and tables of groups not in `edited`.
  void keep_only(const std::set<std::string>& edited);
  // Parses of a contribution or a table spared.
  std::uint64_t reused() const { return reused_; }
  // Another binding: the texts belong to another state.
  void forget();

 private:
  struct ParsedText {
    TextPrint print;
    Contribution contribution;
    bool formatted = false;
  };
  // Per group the texts asked for last, the latest at the back; a list, so pointers stay valid.
  std::map<std::string, std::list<ParsedText>> contributions_;
  LearnResult<std::list<ParsedText>::iterator> parsed(const std::string& group, LearnKind kind,
                                                      const std::string& text);
  std::map<std::string, LoadedTable> tables_;
  mutable std::uint64_t reused_ = 0;
};

}  // namespace drel::sync
