/*
 * Turns a link payload into one piece of text and back. Writing goes from JSON through optional
 * sealing to a checked packing behind the prefix; reading undoes these steps, and the first that
 * fails decides the error. A dot tells the forms apart: a sealed link has a mark before it, a
 * plain one has no dot.
 */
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
LinkResult<platform::SecretBuffer> payload_json(std::string_view payload, std::optional<std::string_view> passphrase) {
  std::size_t dot = payload.find('.');
  if (dot == std::string_view::npos) return unpack_checked(payload);
  std::string_view mark;
  if (!has_sealed_mark(payload, &mark)) return std::unexpected(LinkError::Broken);
  // Decided before the body is unpacked, so "e2.anything-at-all" is reported as too new although
  // its body cannot be read here.
  if (mark != kSealedMarkE1) return std::unexpected(LinkError::TooNew);
  auto sealed = unpack_checked(payload.substr(dot + 1));
  if (!sealed) return std::unexpected(sealed.error());
  // Comes before the passphrase check, so nobody is asked for a passphrase to a body too short to
  // be opened.
  if (sealed->size() < kSealedLinkMinSize) return std::unexpected(LinkError::Broken);
  if (!passphrase || utils::trim_unicode_whitespace(*passphrase).empty()) {
    return std::unexpected(LinkError::NeedPassphrase);
  }
  return open_link_e1(*passphrase, sealed->view());
}

}  // namespace

std::string encode_link(const LinkPayload& payload, std::optional<std::string_view> passphrase) {
  std::string json = link_payload_json(payload);
  std::string_view mark;
  std::string body;
  if (!passphrase) {
    body = pack_checked(utils::as_bytes(json));
  } else {
    LinkSalt salt;
    XNonce nonce;
    platform::fill_random(salt);
    platform::fill_random(nonce);
    body = pack_checked(seal_link_e1(*passphrase, json, salt, nonce));
    mark = kSealedMarkE1;
  }
  platform::wipe(json);
  // Made in one piece: a plain link's text is the credential and the key in base64.
  std::string link;
  // The 1 is room for the dot after a mark. Growing beyond this reserve would leave an unwiped
  // copy in the old buffer.
  link.reserve(kLinkPrefix.size() + mark.size() + 1 + body.size());
  link.append(kLinkPrefix);
  if (!mark.empty()) link.append(mark).append(".");
  link.append(body);
  platform::wipe(body);
  return link;
}

LinkResult<DecodedLink> decode_link(std::string_view pasted, std::optional<std::string_view> passphrase) {
  auto payload = extract_link(pasted);
  if (!payload) return std::unexpected(payload.error());
  auto json = payload_json(payload->text(), passphrase);
  if (!json) return std::unexpected(json.error());
  auto read = read_link_payload(json->text());
  if (!read) return std::unexpected(read.error());
  auto key = sync_key_from_text(read->key);
  if (!key) return std::unexpected(LinkError::Broken);
  return DecodedLink{*read, *key};
}

}  // namespace drel::sync
