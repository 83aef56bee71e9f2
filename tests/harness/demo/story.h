#pragma once
// The demonstration's story: a loopback WebDAV store, two devices set up through the core's
// commands, edits that travel, a conflict copy, a dictionary merged by entry, and the end.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "narrator.h"

namespace drel::demo {

struct StoryOptions {
  // The sync service to run; empty: the one built beside this program.
  std::filesystem::path service;
  // Asked while waiting; a false answer ends the story (the user interrupted it).
  std::function<bool()> keep_going;
};

// Tells the story; the text of the first thing that went wrong otherwise. Every server and
// temporary folder it made is gone when it returns.
std::expected<void, std::string> run_story(const StoryOptions& options, Narrator& narrator);

}  // namespace drel::demo
