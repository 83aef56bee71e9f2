#pragma once
namespace drel::sync_service {

struct Runner;

// Starts the round that the main loop found due.
void start_round(Runner& runner);

}  // namespace drel::sync_service
