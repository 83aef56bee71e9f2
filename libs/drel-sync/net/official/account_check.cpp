/*
 * Condenses one account query into the flags a sync round acts on.
 */
#include "drel-sync/net/official/account_check.h"

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/official/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {

namespace {
// used × 10 and quota × 9 overflow 64 bits for large figures.
__extension__ using Wide = unsigned __int128;
}  // namespace

// Whole-number form of used / quota ≥ 0.9: 90 of 100 gives 900 ≥ 900. Without the quota test, 0 of
// 0 would pass as 0 ≥ 0.
bool nearly_full(const AccountUsage& account) {
  return account.quota > 0 && static_cast<Wide>(account.used) * 10 >= static_cast<Wide>(account.quota) * 9;
}

AccountCheck check_account(StorageBackend& backend, bool quota_hit) {
  AccountCheck check;
  auto answer = backend.account_usage();
  if (!answer) {
    check.failure = std::move(answer.error());
  } else {
    check.account = std::move(*answer);
  }
  check.account_not_active = check.account && check.account->state != "active";
  // An earlier quota hit counts even when the query failed.
  check.urgent_gc = quota_hit || (check.account && nearly_full(*check.account));
  return check;
}

std::string account_check_failed_text(const StorageError& error) {
  return utils::fill(official_text::kAccountCheckFailed, user_text(error));
}

}  // namespace drel::sync
