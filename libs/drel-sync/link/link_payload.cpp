#include "drel-sync/link/link_payload.h"

namespace drel::sync {

std::string link_payload_json(const LinkPayload& payload) {
  utils::json::OrderedValue out = utils::json::OrderedValue::object();
  out["v"] = kLinkPayloadVersion;
  out["backend"] = ipc::write_backend(payload.backend);
  if (payload.skip_cert_verify) out["skip_cert_verify"] = true;
  if (payload.secret) out["secret"] = *payload.secret;
  out["key"] = payload.key;
  return utils::json::dump_compact(out);
}

LinkResult<LinkPayload> read_link_payload(const utils::json::Value& object) {
  using namespace utils::json;
  LinkPayload out;
  auto backend = required_field(object, "backend", [](const Value& value) { return ipc::read_backend(value); });
  auto skip = defaulted_field(object, "skip_cert_verify", as_bool, false);
  auto secret = optional_field(object, "secret", as_string);
  auto key = required_field(object, "key", as_string);
  if (!backend || !skip || !secret || !key) return std::unexpected(LinkError::Broken);
  if (backend->is_unknown()) return std::unexpected(LinkError::TooNew);
  out.backend = std::move(*backend);
  out.skip_cert_verify = *skip;
  out.secret = std::move(*secret);
  out.key = std::move(*key);
  return out;
}

}  // namespace drel::sync
