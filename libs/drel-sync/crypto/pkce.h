#pragma once
// The values of an OAuth authorization with PKCE (RFC 7636, method S256).
#include <string>

#include "drel-platform/random.h"

namespace drel::sync {

struct PkcePair {
  std::string code_verifier;   // base64url without padding of 32 random bytes (43 characters)
  std::string code_challenge;  // base64url without padding of SHA-256 over the verifier text
  std::string state;           // base64url without padding of another 32 random bytes
};

PkcePair new_pkce_pair(platform::Random& random = platform::system_random());

// The S256 challenge of a verifier text.
std::string pkce_challenge(const std::string& code_verifier);

}  // namespace drel::sync
