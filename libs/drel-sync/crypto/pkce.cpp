/*
 * Builds the verifier, challenge and state for an OAuth authorization, drawing its randomness from
 * the given source.
 */
#include "drel-sync/crypto/pkce.h"

#include <array>
#include <cstdint>

#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

std::string random_token(platform::Random& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  return utils::base64url_encode(bytes);
}

}  // namespace

std::string pkce_challenge(const std::string& code_verifier) {
  // The hash covers the verifier's characters, not the 32 random bytes behind them, because the
  // server only receives the text.
  return utils::base64url_encode(utils::sha256(utils::as_bytes(code_verifier)));
}

PkcePair new_pkce_pair(platform::Random& random) {
  PkcePair pair;
  pair.code_verifier = random_token(random);
  pair.code_challenge = pkce_challenge(pair.code_verifier);
  pair.state = random_token(random);
  return pair;
}

}  // namespace drel::sync
