#pragma once
// Which kinds of data the core must reload after a batch changed files, and which changed
// files are core-managed data files that need an edit session.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "drel-utils/json.h"
#include "sync/core/core_link.h"

namespace drel::sync_service {

struct ReloadNotices {
  bool config = false;
  bool compat = false;
  bool schema_all = false;
  std::optional<std::set<std::string>> schema_ids;
  bool theme_all = false;
  std::optional<std::set<std::string>> theme_ids;
  bool dict = false;
  bool softkeyboard = false;

  friend bool operator==(const ReloadNotices&, const ReloadNotices&) = default;
};

// Non-empty, only ASCII letters, digits, "-" and "_".
bool is_plain_identifier(std::string_view text);

// The key of a core-managed data file below "data/" (the part after "data/"), or none.
std::optional<std::string> edit_session_key(std::string_view path);

// Notes the reload kind a changed path calls for.
void note_reload_kind(ReloadNotices& notices, std::string_view path);

// {"ids": [ids ascending]}
utils::json::Value file_list_params(const std::set<std::string>& ids);

// Sends the collected notices in their fixed order; a failure is logged and the next follows.
void send_reload_notices(CoreLink& core, const ReloadNotices& notices);

}  // namespace drel::sync_service
