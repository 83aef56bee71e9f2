/*
 * Sorts changed paths of the user folder into the kinds of reload they call for, then sends the
 * matching requests to the core. note_reload_kind is called per path and adds to one
 * ReloadNotices, so many changes of a kind end in one request. send_reload_notices comes after
 * that and turns the gathered flags and id sets into calls. Dictionary files that have an edit
 * session key are kept out of the general dictionary reload.
 */
#include "sync/local/reload_notices.h"

#include <vector>

#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/local/relative_path.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

constexpr std::string_view kDataPrefix = "data/";

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// The set is created with its first id, so an unset one means that no single file of this kind was
// noted.
void add_id(std::optional<std::set<std::string>>& ids, std::string id) {
  if (!ids) ids.emplace();
  ids->insert(std::move(id));
}

void send_one(CoreLink& core, std::string_view method, utils::json::Value params) {
  auto reply = core.core_request(method, std::move(params));
  // A failed notice is logged and goes no further, so the notices after it are still sent.
  if (!reply) utils::log_sync(utils::fill(local_text::kLogNoticeFailed, method, log_text(reply.error())));
}

void send_file_list(CoreLink& core, std::string_view method, bool all,
                    const std::optional<std::set<std::string>>& ids) {
  // A reload of everything takes in the single ids, so they are not sent when both were noted. It
  // is marked by an empty object without "ids".
  if (all) {
    send_one(core, method, utils::json::Value::object());
  } else if (ids) {
    send_one(core, method, file_list_params(*ids));
  }
}

}  // namespace

bool is_plain_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> edit_session_key(std::string_view path) {
  if (!path.starts_with(kDataPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kDataPrefix.size());
  std::vector<std::string> segments = split_relative_path(rest);
  bool has_key = false;
  if (segments.size() == 1) {
    has_key = is_one_of(segments[0],
                        {"completion.table.yaml", "phrases.dict.yaml", "quick_format.toml", "common_chars.yaml"});
  } else if (segments.size() == 2 && segments[0] == "charsets") {
    // Tested before the general two-segment case, so "charsets/dicts.toml" gets no key although
    // "main/dicts.toml" does.
    has_key = segments[1].ends_with(".yaml");
  } else if (segments.size() == 2) {
    has_key = is_one_of(segments[1], {"dicts.toml", "user.dict.yaml", "shadow.dict.yaml", "assoc.table.yaml"});
  } else if (segments.size() == 3 && segments[0] != "charsets") {
    // For "data/main/dicts/a.dict.yaml" the segments are "main", "dicts" and "a.dict.yaml", and
    // the key is "main/dicts/a.dict.yaml".
    has_key = segments[1] == "dicts" && segments[2].ends_with(".dict.yaml");
  }
  if (!has_key) return std::nullopt;
  return std::string(rest);
}

void note_reload_kind(ReloadNotices& notices, std::string_view path) {
  std::vector<std::string> segments = split_relative_path(path);
  // Read without a check, so the path has to split into at least one segment.
  const std::string& top = segments[0];
  std::size_t n = segments.size();
  if (n == 1 && top == "config.toml") {
    notices.config = true;
  } else if (n == 1 && top == "compat.toml") {
    notices.compat = true;
  } else if (top == "emoji") {
    notices.config = true;
  } else if (n == 2 && top == "schema_overrides") {
    const std::string& name = segments[1];
    // Cuts the five characters of ".toml": "luna.toml" has 9, which leaves "luna". A shorter name
    // gives an empty stem, which is_plain_identifier refuses, so it falls to the reload of all
    // schemas.
    std::string_view stem = std::string_view(name).substr(0, name.size() >= 5 ? name.size() - 5 : 0);
    if (name.ends_with(".toml") && is_plain_identifier(stem)) {
      add_id(notices.schema_ids, std::string(stem));
    } else {
      notices.schema_all = true;
    }
  } else if (top == "schemas") {
    // In "schemas/luna.schema.toml" the mark is at 4 and the id is "luna". Deeper paths, names
    // without the mark and ids that are not plain cannot be tied to one schema, so they reload
    // all.
    std::size_t mark = n == 2 ? segments[1].find(".schema.") : std::string::npos;
    if (mark != std::string::npos && is_plain_identifier(std::string_view(segments[1]).substr(0, mark))) {
      add_id(notices.schema_ids, segments[1].substr(0, mark));
    } else {
      notices.schema_all = true;
    }
  } else if (top == "themes") {
    // A theme's id is its folder, so "themes/dark/a.png" notes "dark", while a file directly in
    // "themes" has no such folder and reloads all.
    if (n >= 3 && is_plain_identifier(segments[1])) {
      add_id(notices.theme_ids, segments[1]);
    } else {
      notices.theme_all = true;
    }
  } else if (path == "data/pinyin_misread.yaml") {
    // This case has to come before the next one: the file has no edit session key, so it would
    // otherwise be noted as a dictionary change.
    notices.config = true;
  } else if (top == "data" && !edit_session_key(path)) {
    notices.dict = true;
  } else if (n == 1 && top == "system.softkeyboard.toml") {
    notices.softkeyboard = true;
  }
}

utils::json::Value file_list_params(const std::set<std::string>& ids) {
  utils::json::Value list = utils::json::Value::array();
  // The set makes the ids unique and puts them in sorted order, whatever order the changes were
  // noted in.
  for (const std::string& id : ids) list.push_back(id);
  return utils::json::Value{{"ids", std::move(list)}};
}

void send_reload_notices(CoreLink& core, const ReloadNotices& notices) {
  // Configuration goes out first, then compat, schemas, themes, dictionaries and the soft
  // keyboard. With nothing noted, no request is made.
  if (notices.config) send_one(core, "config.reload", utils::json::Value::object());
  if (notices.compat) send_one(core, "compat.reload", utils::json::Value::object());
  send_file_list(core, "schema.reloadFiles", notices.schema_all, notices.schema_ids);
  send_file_list(core, "theme.reloadFiles", notices.theme_all, notices.theme_ids);
  if (notices.dict) send_one(core, "dict.reload", utils::json::Value::object());
  if (notices.softkeyboard) send_one(core, "softkeyboard.reload", utils::json::Value::object());
}

}  // namespace drel::sync_service
