// What the loopback login server reads from any local program: a request head, its target
// and the redirect parameters, then the page it answers with. A code is only ever taken
// with the expected state, and every text that reaches a page is valid UTF-8.
#include "drel-sync/net/login/callback_server.h"
#include "drel-sync/net/login/callback_target.h"
#include "drel-utils/text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = drel::fuzz::as_text(data, size);
  using namespace drel::sync;
  const auto target = get_request_target(text);
  const std::string_view query = target ? *target : text;
  const CallbackOutcome outcome = parse_callback_target(query, "S");
  if (const auto* code = std::get_if<CallbackCode>(&outcome)) {
    DREL_FUZZ_CHECK(!code->code.empty() && drel::utils::is_valid_utf8(code->code));
    DREL_FUZZ_CHECK(std::holds_alternative<StateMismatch>(parse_callback_target(query, "T")));
  }
  if (const auto* denied = std::get_if<CallbackDenied>(&outcome)) {
    const std::string message = user_text(denied->error);
    DREL_FUZZ_CHECK(drel::utils::is_valid_utf8(message));
    const std::string reply = callback_response(200, message);
    DREL_FUZZ_CHECK(reply.find("<", reply.find("<p>") + 3) == reply.find("</p>"));
  }
  return 0;
}
