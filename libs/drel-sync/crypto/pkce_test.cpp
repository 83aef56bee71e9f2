/*
 * Checks the shape and independence of generated PKCE values and the challenge against the RFC's
 * own example.
 */
#include "drel-sync/crypto/pkce.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(Pkce, RandomVerifierChallengeAndState) {
  PkcePair a = new_pkce_pair();
  PkcePair b = new_pkce_pair();
  for (const PkcePair* p : {&a, &b}) {
    // 32 bytes are 256 bits, which at 6 bits a character need 43 characters once the padding is
    // dropped.
    EXPECT_EQ(p->code_verifier.size(), 43u);
    EXPECT_EQ(p->state.size(), 43u);
    EXPECT_EQ(p->code_challenge.size(), 43u);
    EXPECT_EQ(p->code_challenge, pkce_challenge(p->code_verifier));
    EXPECT_EQ(p->code_verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.code_verifier, b.code_verifier);
  // The state needs its own random draw: it travels in the authorization request, where the
  // verifier must not appear.
  EXPECT_NE(a.code_verifier, a.state);
}

TEST(Pkce, Rfc7636AppendixB) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace drel::sync
