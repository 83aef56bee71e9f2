#pragma once
// What applying a configuration link does to this device: the settings built from the
// link, their one document form (reply JSON and "settings.toml"), the credential for a
// vendor-service link, and storing everything with a way back when the secrets cannot be
// saved.
#include <expected>
#include <optional>
#include <string>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/link/link_payload.h"
#include "drel-utils/json.h"

namespace drel::sync_service {

struct Runner;

// A copy of `current` with sync on and the link's storage and certificate setting; the
// storage address trimmed of white space and trailing "/". Timing, mode, name and content
// choices stay.
ipc::SyncSettings settings_from_link(const ipc::SyncSettings& current, const sync::LinkPayload& payload);

// The backend as the settings document shows it: "type" and the kind's members.
utils::json::Value backend_document(const ipc::Backend& backend);
// The settings document as JSON; keys left out stand for their defaults.
utils::json::Value settings_document(const ipc::SyncSettings& settings);

// The credential for a vendor-service link: the pending login's token for the link's
// account, else the stored one when it belongs to that account.
std::expected<std::string, std::string> check_link_account(const Runner& runner, const ipc::OfficialBackend& link);

// Writes "settings.toml", then the secrets; when the secrets cannot be saved, both are put
// back as they were and the save's text returned. On success the runner runs with the new
// settings, credential and key.
std::expected<void, std::string> write_link_settings(Runner& runner, ipc::SyncSettings settings, std::string credential,
                                                     const sync::SecretKey& key);

}  // namespace drel::sync_service
