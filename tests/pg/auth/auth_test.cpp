// MD5 and SCRAM-SHA-256 answers and SASLprep, checked against published vectors.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "pg/auth/md5.h"
#include "pg/auth/saslprep.h"
#include "pg/auth/scram.h"
#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::IsOk;

// The salt is four raw bytes, so its length is given explicitly; the answer is "md5" followed by
// 32 hex digits.
TEST(Md5Test, SaltedDoubleDigest) {
  // md5(md5hex("secret" + "alice") + salt), computed independently.
  EXPECT_EQ(Md5PasswordResponse("alice", "secret", std::string("\x01\x02\x03\x04", 4)),
            "md598a0412b9c31436fc53776e863350083");
}

// RFC 7677, section 3.
constexpr char kRfcNonce[] = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce starts with the client nonce and adds its own part; s is the base64 salt and
// i the iteration count.
constexpr char kRfcServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// c carries the channel-binding header, r repeats the combined nonce and p is the client proof.
constexpr char kRfcClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// v is the server signature that the client recomputes and compares.
constexpr char kRfcServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The calls must run in order: ClientFirstMessage, then ClientFinalMessage on the server-first
// message, then VerifyServerFinal. server_verified turns true only after that last step succeeds.
TEST(ScramTest, Rfc7677Exchange) {
  ScramClient scram("pencil", kRfcNonce, "user");
  EXPECT_EQ(scram.ClientFirstMessage(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_message = scram.ClientFinalMessage(kRfcServerFirst);
  ASSERT_THAT(final_message, IsOk());
  EXPECT_EQ(*final_message, kRfcClientFinal);
  EXPECT_FALSE(scram.server_verified());
  ASSERT_TRUE(scram.VerifyServerFinal(kRfcServerFinal));
  EXPECT_TRUE(scram.server_verified());
}

TEST(ScramTest, PostgresFormHasEmptyUserAndFreshNonce) {
  // The nonce is base64 of 18 raw bytes, 24 characters, and two calls give different values.
  auto nonce = ScramClient::NewNonce();
  ASSERT_TRUE(nonce);
  auto raw = base::Base64Decode(*nonce);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 18u);
  EXPECT_NE(*nonce, *ScramClient::NewNonce());
  // The two-argument constructor leaves the user name empty, so n= carries nothing.
  ScramClient scram("pw", *nonce);
  EXPECT_EQ(scram.ClientFirstMessage(), "n,,n=,r=" + *nonce);
}

TEST(ScramTest, UserNameIsEscaped) {
  // '=' becomes =3D and ',' becomes =2C, so a comma in the name cannot end the attribute early.
  ScramClient scram("pw", "abc", "a=b,c");
  EXPECT_EQ(scram.ClientFirstMessage(), "n,,n=a=3Db=2Cc,r=abc");
}

TEST(ScramTest, ForgedServerSignatureIsRefused) {
  ScramClient scram("pencil", kRfcNonce, "user");
  ASSERT_TRUE(scram.ClientFinalMessage(kRfcServerFirst));
  // Each is refused: a changed signature, one that decodes too short, empty or non-base64 values,
  // a wrong attribute name and an empty message.
  for (const char* forged : {"v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",  // one bit off
                             "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95A==",  // shorter
                             "v=", "v=!!!", "x=1", ""}) {
    auto verified = scram.VerifyServerFinal(forged);
    ASSERT_FALSE(verified) << forged;
    EXPECT_TRUE(verified.error().message().starts_with("invalid SCRAM")) << forged;
  }
  // Refused answers never set the verified flag.
  EXPECT_FALSE(scram.server_verified());
  // A server-reported e= error is refused like a forged signature, with the same message prefix.
  auto error = scram.VerifyServerFinal("e=invalid-proof");
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().message().starts_with("invalid SCRAM"));
}

TEST(ScramTest, ServerFinalBeforeServerFirstIsRefused) {
  ScramClient scram("pencil", kRfcNonce, "user");
  // Without a prior ClientFinalMessage there is no expected signature, so even the genuine answer
  // is refused.
  EXPECT_FALSE(scram.VerifyServerFinal(kRfcServerFinal));
  EXPECT_FALSE(scram.server_verified());
}

TEST(ScramTest, MalformedServerFirst) {
  struct Case {
    const char* server_first;
    const char* error;
  };
  // Attributes must come as r, s, i in that order, so a leading m= or swapped s and i fail. The
  // nonce must start with the client nonce and add at least one character. The salt must be
  // non-empty valid base64. The count must be a positive integer with no trailing text, and the
  // largest int is refused as well.
  const Case cases[] = {
      {"", "invalid SCRAM server-first-message received from server"},
      {"m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=4096",
       "invalid SCRAM server-first-message received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,i=4096,s=QUJD",
       "invalid SCRAM server-first-message received from server"},
      {"r=somebodyelse,s=QUJD,i=4096", "invalid SCRAM nonce: did not start with client nonce"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=QUJD,i=4096",
       "invalid SCRAM nonce: did not start with client nonce"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=,i=4096", "invalid SCRAM salt received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=%%%,i=4096", "invalid SCRAM salt received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=0",
       "invalid SCRAM iteration count received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=-1",
       "invalid SCRAM iteration count received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=4096x",
       "invalid SCRAM iteration count received from server"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=2147483647",
       "invalid SCRAM iteration count received from server"},
  };
  for (const Case& c : cases) {
    ScramClient scram("pencil", kRfcNonce, "user");
    auto result = scram.ClientFinalMessage(c.server_first);
    ASSERT_FALSE(result) << c.server_first;
    EXPECT_EQ(result.error().message(), c.error) << c.server_first;
  }
  // Extensions after the iteration count are allowed.
  ScramClient scram("pencil", kRfcNonce, "user");
  // i=1 is accepted, so one iteration is the lowest count allowed.
  EXPECT_TRUE(scram.ClientFinalMessage("r=rOprNGfwEbeRWgbNEkqOxyz,s=QUJD,i=1,x=ext"));
}

TEST(SaslPrepTest, Rfc4013Examples) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
  };
  // nullopt means preparation fails: prohibited or private-use characters, bad bidi mixes, invalid
  // UTF-8 or an empty result. Otherwise the output is the mapped, NFKC-normalised text.
  const Case cases[] = {
      {"I\u00ADX", "IX"},              // soft hyphen mapped to nothing
      {"user", "user"},                // no transformation
      {"USER", "USER"},                // case preserved
      {"\u00AA", "a"},                 // NFKC
      {"\u2168", "IX"},                // NFKC
      {"\x07", std::nullopt},          // prohibited
      {"\u0627\u0031", std::nullopt},  // bidi: must end with a right-to-left character
      {"a\u00A0b\u3000c", "a b c"},    // non-ASCII spaces become spaces
      {"\uFB01x", "fix"},              // compatibility ligature
      {"\u0627\u0031\u0628", "\u0627\u0031\u0628"},
      {"\u0627a\u0628", std::nullopt},  // right-to-left with left-to-right
      {"a\uE000", std::nullopt},        // private use
      {"a\U000E0041", std::nullopt},    // tagging character
      {"a\U0001FFFE", std::nullopt},    // non-character
      {"\u00AD", std::nullopt},         // nothing left
      {"\xC3\x28", std::nullopt},       // not UTF-8
      {"e\u0301", "\u00E9"},            // composition
  };
  for (const Case& c : cases) EXPECT_EQ(SaslPrep(c.input), c.output) << c.input;
}

TEST(SaslPrepTest, FailedPreparationUsesRawBytes) {
  // When SASLprep fails, whether on invalid UTF-8 or a prohibited control byte, the password is
  // used byte for byte instead of failing. A preparable password is still normalised.
  EXPECT_EQ(PrepareScramPassword("\xC3\x28pw"), "\xC3\x28pw");
  EXPECT_EQ(PrepareScramPassword("a\x07"), "a\x07");
  EXPECT_EQ(PrepareScramPassword("\u2168"), "IX");
}

}  // namespace
}  // namespace pg
