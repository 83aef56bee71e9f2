#pragma once
// Settling a conflict copy: its content replaces the file it was made from, or it is
// dropped; either way the copy is gone afterwards.
#include <string>
#include <string_view>

#include "drel-sync/errors/local_error.h"
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_resolve_conflict(Runner& runner, const utils::json::Value& args);

// "覆盖原文件失败: {}" with the apply error's text, of either kind (the user retries by hand).
std::string overwrite_failed_text(const sync::LocalError& error);

}  // namespace drel::sync_service
