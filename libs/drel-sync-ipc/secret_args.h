#pragma once
// The commands whose arguments hold secrets: a pasted key, a configuration link and its
// passphrase, a storage password (stored, or typed for a test of the store), the passphrase
// an exported link is sealed with, a redirect carrying an authorization code. The generic JSON
// parser copies every text it reads through growing buffers that it frees unwiped, so the
// string arguments of these commands are written over before a frame reaches it and decoded
// afterwards, once, straight into the decoded arguments' own texts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-utils/json.h"

namespace drel::ipc {

struct SecretArgs {
  // Every string value in the "args" of a command that carries secrets, as written in the body.
  std::vector<std::string_view> hidden;
  // The values the decoded "args" holds: the last occurrence of each key.
  std::vector<std::pair<std::string, std::string_view>> kept;
};

// Nothing for other frames and for bodies that are not JSON before any NUL byte.
SecretArgs find_secret_args(std::string_view body);
// The body with each hidden value written over, byte for byte, by a text of the same length.
std::string mask_secret_args(std::string_view body, const SecretArgs& secrets);
// Puts the kept values into the masked texts of `args`, in place, without a copy.
void restore_secret_args(utils::json::Value& args, const SecretArgs& secrets);

}  // namespace drel::ipc
