#pragma once
// The account status a sync round starts with: the vendor account's usage (only the vendor
// service answers), and what it means for the round: a store that is not "active" takes no
// urgent collection and publishes nothing optional, and a space at least 90 % full (or a
// quota hit in an earlier round) asks for urgent collection.
#include <optional>
#include <string>

#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct AccountCheck {
  std::optional<AccountUsage> account;
  std::optional<StorageError> failure;  // the query failed; the round goes on without a status
  bool account_not_active = false;
  bool urgent_gc = false;
};

// `quota_hit` is the sync state's flag from an earlier round.
AccountCheck check_account(StorageBackend& backend, bool quota_hit);

// Whether an account figure asks for urgent collection: quota above 0 and used ≥ 90 % of it.
bool nearly_full(const AccountUsage& account);

// The log text of a failed query: "取账号状态失败: {}" with the error's user text.
std::string account_check_failed_text(const StorageError& error);

}  // namespace drel::sync
