#pragma once
// The core's edit sessions around core-managed data files that a batch replaces or deletes, all or
// none, over the library's edit-session requests.
#include <expected>
#include <string>
#include <vector>

#include "drel-sync/errors/local_error.h"
#include "sync/core/core_link.h"

namespace drel::sync_service {

// Asks "data.editSessions" and, when none of `keys` is being edited, begins a session for each
// in order; the begun keys come back in `begun`. A refused begin ends the sessions begun so far
// (a timed-out one included: it may have reached the core) and leaves `begun` empty. Error texts: "查询编辑会话失败:
// {}", "{} 正在被编辑，本轮暂不同步" (of the retry-later kind), "核心拒绝开始编辑 {}: {}".
sync::LocalResult<void> begin_edit_sessions(CoreLink& core, const std::vector<std::string>& keys,
                                            std::vector<std::string>& begun);

// Ends each begun session in order; a failure is retried once, then logged.
void end_edit_sessions(CoreLink& core, const std::vector<std::string>& begun);

}  // namespace drel::sync_service
