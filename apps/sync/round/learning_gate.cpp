#include "sync/round/learning_gate.h"

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/bytes.h"

namespace drel::sync_service {
namespace {

struct Gate {
  bool skip = false;
  bool receive_only = false;
};

// An unreadable, absent or unparsable header leaves the gate open: the file round decides
// about the library itself.
Gate read_gate(sync::StorageBackend& backend) {
  auto got = backend.get(sync::meta_key());
  if (!got || !*got) return {};
  auto meta = sync::meta_from_json(utils::as_text(**got));
  if (!meta) return {};
  return {meta->read_level >= sync::kFirstNewerLevel, meta->write_level >= sync::kFirstNewerLevel};
}

}  // namespace

bool prepare_learning(RoundJob& job, sync::StorageBackend& backend, LearnOutcome& outcome) {
  sync::LearnContext& context = *job.learning;
  Gate gate = read_gate(backend);
  if (gate.skip) return false;
  // A store written in a newer form, or an inactive vendor account, is read but not written.
  const bool publish_blocked = gate.receive_only || job.options.account_not_active;
  context.access = publish_blocked ? sync::LearnAccess::ReceiveOnly : sync::LearnAccess::Full;
  const sync::SecretKey files_key = sync::derive_subkey(job.key, sync::SubkeyPurpose::Files);
  auto prepared = job.learning_steps->prepare(backend, context, files_key);
  if (!prepared) {
    outcome = LearnFailed{prepared.error()};
    return false;
  }
  return *prepared == LearnPreparation::Prepared;
}

}  // namespace drel::sync_service
