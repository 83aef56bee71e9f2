#pragma once
// What a login yields: the access token of the account and the account's texts, or the
// error. Texts that hold a token are wiped when the record goes.
#include <expected>
#include <string>

#include "drel-sync/errors/login_error.h"

namespace drel::sync {

// The token endpoint's answer: both texts are non-empty.
struct TokenGrant {
  std::string access_token;
  std::string account_id;

  TokenGrant() = default;
  TokenGrant(std::string access_token, std::string account_id)
      : access_token(std::move(access_token)), account_id(std::move(account_id)) {}
  TokenGrant(const TokenGrant&) = default;
  TokenGrant(TokenGrant&&) noexcept = default;
  TokenGrant& operator=(const TokenGrant&) = default;
  TokenGrant& operator=(TokenGrant&&) noexcept = default;
  ~TokenGrant();
};

// The account check's answer.
struct AccountInfo {
  std::string account_id;  // equals the TokenGrant's account id
  std::string account;     // the masked e-mail (mask_email)
};

// A finished login: the token, the account id and the masked account text.
struct LoginSuccess {
  std::string access_token;
  std::string account_id;
  std::string account;

  LoginSuccess() = default;
  LoginSuccess(std::string access_token, std::string account_id, std::string account)
      : access_token(std::move(access_token)), account_id(std::move(account_id)), account(std::move(account)) {}
  LoginSuccess(const LoginSuccess&) = default;
  LoginSuccess(LoginSuccess&&) noexcept = default;
  LoginSuccess& operator=(const LoginSuccess&) = default;
  LoginSuccess& operator=(LoginSuccess&&) noexcept = default;
  ~LoginSuccess();
};

// What a login thread finally produces (browser, app or device flow).
using LoginOutcome = std::expected<LoginSuccess, LoginError>;

}  // namespace drel::sync
