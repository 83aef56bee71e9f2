/*
 * Turns a non-2xx reply into what the caller should do about it, in two steps. parse_service_error
 * gathers code, message and wait from the JSON body, with the status text and the Retry-After
 * header as fallbacks. classify_service_error then maps that to a StorageError, a RateLimited or a
 * ServiceRefusal, trying the service's code before the HTTP status.
 */
#include "drel-sync/net/official/service_error.h"

#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/text_fields.h"
#include "drel-utils/fill.h"
#include "drel-utils/json.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

std::string with_context(std::string_view context, std::string_view message) {
  return utils::fill(official_text::kWithContext, context, message);
}

bool is_blank(std::string_view text) { return utils::trim_unicode_whitespace(text).empty(); }

// The service's own words when it sent any (as sent, untrimmed), else the standard request.
StorageError outdated_client(const ServiceError& error) {
  if (!is_blank(error.message)) return StorageError::message(error.message);
  return StorageError::message(std::string(official_text::kUpdateClient));
}

}  // namespace

// Has no failure result: a body that is not JSON or lacks an "error" object leaves the status text
// as message and no code. Members of the wrong type are passed over one by one, so a numeric
// "code" does not lose a valid "message".
ServiceError parse_service_error(long status, utils::ByteView body,
                                 std::optional<std::string_view> retry_after_header) {
  ServiceError out;
  out.message = utils::fill(official_text::kHttpStatus, status);
  utils::json::ParseOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = utils::json::parse_strict(utils::as_text(body), options);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      if (auto code = error->find("code"); code != error->end() && code->is_string())
        out.code = code->get<std::string>();
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        out.message = message->get<std::string>();
      }
      out.oversized = !fits_server_text(out.code.value_or("")) || !fits_server_text(out.message);
      // A negative or fractional number is not taken, which leaves the header below to supply the
      // wait.
      if (auto retry = error->find("retry_after"); retry != error->end() && retry->is_number_unsigned()) {
        out.retry_after = retry->get<std::uint64_t>();
      }
    }
  }
  // The body's value wins: 5 in the body and 30 in the header gives 5.
  if (!out.retry_after && retry_after_header) {
    out.retry_after = parse_plain_u64(utils::trim_unicode_whitespace(*retry_after_header));
  }
  return out;
}

ServiceFailure classify_service_error(long status, const ServiceError& error, std::string_view context) {
  // Comes first so that text over the limit reaches none of the errors built below.
  if (error.oversized) return malformed_reply_error(context, official_text::kServerTextTooLong);
  const std::string code = error.code.value_or("");
  // A known code outranks the status: "not_found" sent with a 500 is still NotFound, not
  // Transient.
  if (error.code) {
    if (code == "unauthorized") return StorageError::login_expired();
    if (code == "rate_limited") return RateLimited{error.retry_after};
    if (code == "client_outdated") return outdated_client(error);
    if (code == "read_only") return StorageError::quota(true);
    if (code == "quota_exceeded") return StorageError::quota(false);
    if (code == "not_found") return StorageError::not_found(with_context(context, error.message));
    if (code == "too_large" || code == "invalid_key" || code == "bad_request") {
      return StorageError::fatal(with_context(context, error.message));
    }
    if (code == "devices_outdated") return ServiceRefusal{error.message};
  }
  // Reached without a code or with one not listed above.
  if (status == 429) return RateLimited{error.retry_after};
  if (status == 401) return StorageError::login_expired();
  if (status == 426) {
    if (!error.code) return StorageError::message(std::string(official_text::kUpdateClient));
    return outdated_client(error);  // an unknown code on 426 reads like "client_outdated"
  }
  if (status >= 500 && status <= 599) return StorageError::transient(with_context(context, error.message));
  // Below 500, a missing code means Transient and an unknown code means Fatal. A bare 404 is
  // therefore Transient and does not become NotFound, which takes the code "not_found".
  if (!error.code) return StorageError::transient(with_context(context, error.message));
  return StorageError::fatal(with_context(context, error.message));
}

StorageError malformed_reply_error(std::string_view context, std::string_view detail) {
  return StorageError::transient(utils::fill(official_text::kParseFailed, context, detail));
}

// service_request returns this once it will not wait or repeat any more; the kind stays Transient.
StorageError rate_limited_error(std::string_view context) {
  return StorageError::transient(with_context(context, official_text::kRateLimited));
}

}  // namespace drel::sync
