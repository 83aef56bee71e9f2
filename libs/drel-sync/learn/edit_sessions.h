#pragma once
// Edit sessions: the service rewrites a core-managed file only between the core's consent to
// edit it and the end of that session, and leaves alone a file the core has open. The learning
// tables are edited group by group; the user folder's batch apply builds on the same requests.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// The files the core has open for editing ("data.editSessions"); "查询编辑会话失败: {}".
std::expected<std::set<std::string>, std::string> files_being_edited(LearnCoreRequests& core);

// Asks the core's consent to edit one file ("data.beginEdit").
std::expected<void, CoreFailure> begin_edit(LearnCoreRequests& core, const std::string& path);

// Ends the session of one file ("data.endEdit"), trying once more on failure; the second failure.
std::expected<void, CoreFailure> end_edit(LearnCoreRequests& core, const std::string& path);

// The groups whose table the core does not have open; "查询编辑会话失败: {}".
std::expected<std::vector<LearnGroup>, std::string> query_edit_sessions(LearnCoreRequests& core,
                                                                        std::vector<LearnGroup> groups);

struct BegunEdits {
  std::vector<LearnGroup> groups;  // the core agreed to their edit
  std::vector<std::string> paths;  // every path whose session may be open and must be ended
};

// Refused groups go into `skipped`. A time-out still counts as begun: the core may have opened
// the session without its reply arriving.
BegunEdits begin_table_edits(LearnCoreRequests& core, std::vector<LearnGroup> groups, std::set<std::string>& skipped);

// Ends every begun session, trying each once more on failure; the texts of those that failed twice.
std::vector<std::string> end_table_edits(LearnCoreRequests& core, const std::vector<std::string>& paths);

}  // namespace drel::sync
