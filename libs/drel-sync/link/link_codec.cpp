#include "drel-sync/link/link_codec.h"

#include "drel-platform/random.h"
#include "drel-platform/secret_buffer.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_seal.h"
#include "drel-sync/link/link_text.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// The payload JSON behind a cleaned payload text.
LinkResult<std::string> payload_json(std::string_view payload, std::optional<std::string_view> passphrase) {
  std::size_t dot = payload.find('.');
  if (dot == std::string_view::npos) {
    auto json = unpack_checked(payload);
    if (!json) return std::unexpected(json.error());
    return std::string(utils::as_text(*json));
  }
  std::string_view mark;
  if (!has_sealed_mark(payload, &mark)) return std::unexpected(LinkError::Broken);
  if (mark != kSealedMarkE1) return std::unexpected(LinkError::TooNew);
  auto sealed = unpack_checked(payload.substr(dot + 1));
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->size() < kSealedLinkMinSize) return std::unexpected(LinkError::Broken);
  if (!passphrase || utils::trim_unicode_whitespace(*passphrase).empty()) {
    return std::unexpected(LinkError::NeedPassphrase);
  }
  return open_link_e1(*passphrase, *sealed);
}

// "v" decides first: a newer payload is too new whatever the rest of it holds.
LinkResult<void> check_version(const utils::json::Value& doc) {
  if (!doc.is_object()) return std::unexpected(LinkError::Broken);
  const utils::json::Value* v = utils::json::find_field(doc, "v");
  if (v == nullptr) return std::unexpected(LinkError::Broken);
  // An integer beyond 64 bits reads as a floating-point number: a far newer payload.
  if (v->is_number_float() && v->get<double>() >= 18446744073709551616.0) return std::unexpected(LinkError::TooNew);
  auto version = utils::json::as_u64(*v);
  if (!version || *version == 0) return std::unexpected(LinkError::Broken);
  if (*version > kLinkPayloadVersion) return std::unexpected(LinkError::TooNew);
  return {};
}

}  // namespace

std::string encode_link(const LinkPayload& payload, std::optional<std::string_view> passphrase) {
  std::string json = link_payload_json(payload);
  std::string link(kLinkPrefix);
  if (!passphrase) {
    link += pack_checked(utils::as_bytes(json));
  } else {
    LinkSalt salt;
    XNonce nonce;
    platform::fill_random(salt);
    platform::fill_random(nonce);
    utils::Bytes sealed = seal_link_e1(*passphrase, json, salt, nonce);
    link += std::string(kSealedMarkE1) + "." + pack_checked(sealed);
  }
  platform::wipe(json);
  return link;
}

LinkResult<DecodedLink> decode_link(std::string_view pasted, std::optional<std::string_view> passphrase) {
  auto payload = extract_link(pasted);
  if (!payload) return std::unexpected(payload.error());
  auto json = payload_json(*payload, passphrase);
  if (!json) return std::unexpected(json.error());
  auto doc = utils::json::parse_strict(*json);
  platform::wipe(*json);
  if (!doc) return std::unexpected(LinkError::Broken);
  if (auto version = check_version(*doc); !version) return std::unexpected(version.error());
  auto read = read_link_payload(*doc);
  if (!read) return std::unexpected(read.error());
  auto key = sync_key_from_text(read->key);
  if (!key) return std::unexpected(LinkError::Broken);
  return DecodedLink{std::move(*read), *key};
}

}  // namespace drel::sync
