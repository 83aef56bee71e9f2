#pragma once
// The runner's side of vendor-service logins: ending a running flow, and what becomes of a
// successful login's access token (stored, parked until the settings select its account,
// or revoked). Main thread only.
#include <string>

namespace drel::sync_service {

struct Runner;
struct LoginJob;

// Ends a running login flow and wakes its threads. True when one was running.
bool cancel_login(Runner& runner);
// Revokes a parked login credential, if any, and forgets it.
void revoke_parked_login(Runner& runner);
// Makes `token` the stored credential of the configured vendor account; a different token
// stored for the same account is revoked.
void store_login_token(Runner& runner, std::string token);
// Logs a failed, refused or cancelled login and shows it as the login status's error.
void log_login_failure(Runner& runner, const std::string& method, const std::string& text);
// Releases a finished login job.
void drop_login_job(LoginJob job);

}  // namespace drel::sync_service
