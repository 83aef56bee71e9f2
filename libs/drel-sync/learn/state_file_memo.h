#pragma once
// The learning state file as this process saved and saw it, and the prints of the state's large
// texts: those texts are hashed once per save of the state, and while the caller's state is still
// the one last noted and nothing changed it since, their prints are taken from then.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/learn_context.h"

namespace drel::sync {

// The large texts of a group's learning state.
enum class StateText { Contrib, Base, LastBase };

// Tells whether the caller's learning state is the one in the file, and prints its texts.
class StateFileMemo {
 public:
  // The state saved last by this process, when no other save came after and the file is as
  // that save left it (the caller has checked that the context is the memo's). When true, the
  // caller's state is the one in the file.
  bool current(const LearnContext& context, FolderLooks& looks);
  // A context other than the memo's: nothing is known of its file.
  void distrust_prints() { prints_trusted_ = false; }
  // The caller's state was just saved: it is the one in the file.
  void saved(const LearnContext& context, FolderLooks& looks);
  void unknown() { state_save_ = std::nullopt; }
  // The state file as the `current` just before saw it, unless a save came since (then as it
  // left it). Only for a caller that has not read the file since that call.
  FileSight seen(const LearnContext& context, FolderLooks& looks);

  // The print of a text of the caller's state; taken from the last note while it can be trusted.
  TextPrint text_print(const std::string& group, StateText which, const std::string& text);
  // The caller changed a text of its state without saving it: no print is taken on trust until
  // the next note.
  void texts_moved() { prints_trusted_ = false; }
  // The caller's only save since the last note rewrote last_ok alone: the texts are the same.
  void texts_kept(const LearnContext& context, FolderLooks& looks);

  // Another binding: the saves and prints belong to another file. The last sight stays: it
  // names its file.
  void forget();

 private:
  struct StateSave {
    std::uint64_t saves = 0;
    FileSight file;
  };
  std::optional<StateSave> state_save_;
  // The prints of the state's texts, with the file, its saves and its stamp they belong to.
  std::map<std::string, std::array<std::optional<TextPrint>, 3>> state_prints_;
  struct PrintsOf {
    std::string file;  // the path's text
    std::uint64_t saves = 0;
    FileSight sight;
  };
  std::optional<PrintsOf> prints_of_;
  bool prints_trusted_ = false;
  PrintsOf state_file_now(const LearnContext& context, FolderLooks& looks);
  void note_prints_for(PrintsOf now);
  // The state file as last seen. A stat is spared only where the caller's state cannot differ
  // from the file as the sight shows it: right after a save of it by this process (the stamp
  // that save left), or right after `current` looked (Last). Without a save since, a state
  // the caller may have loaded is seen anew: the file may have been rewritten by then.
  // `vouched`: the sight stands for the caller's state (the stamp this process's save left, a
  // note of the state, or a `current` that found the file as saved); while no state was
  // saved or loaded since, a later note of the same state takes it without a stat. Taking it
  // again is never less safe than a new look: a file changed since then is caught by the next
  // `current` instead of being taken for the caller's state.
  struct StateSeen {
    std::string file;  // the path's text
    std::uint64_t saves = 0;
    FileSight sight;
    bool vouched = false;
    std::uint64_t loads = 0;
  };
  std::optional<StateSeen> state_seen_;
  enum class StateLook { Fresh, Written, Last };
  FileSight state_file_sight(const std::filesystem::path& file, StateLook how, FolderLooks& looks);
};

}  // namespace drel::sync
