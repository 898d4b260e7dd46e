// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) as PostgreSQL uses it: no channel
// binding, an empty user name inside the messages (the startup message names the user). Pure
// code: the caller carries the messages and supplies the nonce.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pg {

inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

class ScramClient {
 public:
  // A nonce of 18 random bytes, base64-encoded.
  static base::Result<std::string> NewNonce();

  // `password` as given by the user; it is prepared with SASLprep (raw bytes when that fails).
  // `nonce` must be printable ASCII without ",". PostgreSQL takes the user from the startup
  // message and expects an empty `user` here.
  ScramClient(std::string_view password, std::string nonce, std::string_view user = {});
  ~ScramClient();
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // "n,,n=" + user + ",r=" + nonce: the data of the SASL initial response.
  const std::string& ClientFirstMessage() const { return client_first_; }

  // Checks the server-first-message (the server's nonce must extend ours, the salt must decode,
  // the iteration count must be a positive number within a sane bound) and returns the
  // client-final-message with the proof. Errors begin with "invalid SCRAM".
  base::Result<std::string> ClientFinalMessage(std::string_view server_first);

  // Checks the server-final-message: the server's signature must equal the expected one
  // (compared in constant time). Only after this succeeds has the server proved it knows the
  // password's secret.
  base::Status VerifyServerFinal(std::string_view server_final);

  bool server_verified() const { return server_verified_; }

  // Iteration counts above this are refused: the key derivation runs before the server has proved
  // anything, and a huge count would stall the client.
  static constexpr int kMaxIterations = 10'000'000;

 private:
  std::string password_;  // prepared; wiped on destruction
  std::string nonce_;
  std::string client_first_;
  std::string expected_server_signature_;  // raw bytes, set by ClientFinalMessage
  bool server_verified_ = false;
};

}  // namespace pg
