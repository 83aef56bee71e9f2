#pragma once
// A reply of the token or device authorization endpoint: it may carry an access token, a
// refresh token or a device code. The generic JSON parser copies every text it reads through
// growing buffers that it frees unwiped, so these replies are read member by member instead:
// the body stays in a buffer that is wiped when the reply goes, and a text is decoded only
// when asked for, into a text of its exact size.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/secret_buffer.h"
#include "drel-utils/bytes.h"
#include "drel-utils/json.h"
#include "drel-utils/json_members.h"

namespace drel::sync {

class LoginReply {
 public:
  // None when the body is not JSON in well-formed UTF-8. Of repeated keys the last counts; a
  // value other than an object has no members.
  static std::optional<LoginReply> read(utils::ByteView body);

  // A string member's text; none when absent or not a string.
  std::optional<std::string> text(std::string_view name) const;
  // A member holding nothing secret (a number, an error code), read as a generic value.
  std::optional<utils::json::Value> plain(std::string_view name) const;

 private:
  LoginReply(platform::SecretBuffer body, std::vector<utils::json::RawMember> members)
      : body_(std::move(body)), members_(std::move(members)) {}
  const utils::json::RawMember* find(std::string_view name) const;

  platform::SecretBuffer body_;
  std::vector<utils::json::RawMember> members_;  // views into body_, which moves with its bytes
};

}  // namespace drel::sync
