// verify-full against the real sandbox with the system's roots (no sslrootcert): SSL_CERT_FILE
// names a bundle of the machine's roots with or without the sandbox's root, and the connect
// succeeds or fails exactly as with that root given as sslrootcert.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pg/connection.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace pg {
namespace {

using testing_support::IsOk;
using testing_support::PgSandbox;

// A file that cannot be opened yields an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemRootsPgTest, VerifyFullWithSslCertFile) {
  const PgSandbox& sb = PgSandbox::Get();
  testing_support::TempDir dir;
  // The machine's root bundle; the sandbox root is appended to one copy and another root to the
  // other.
  const std::string system = FileText("/etc/ssl/certs/ca-certificates.crt");
  const std::string with_ca = dir.Write("with-ca.pem", system + FileText(sb.Var("CA")));
  // OTHER_CA keeps the bundle from being the bare system roots while still lacking the server's
  // issuer.
  const std::string without_ca = dir.Write("without-ca.pem", system + FileText(sb.Var("OTHER_CA")));
  struct Case {
    std::string host;
    std::string file;
    std::string reason;  // empty: connects
  };
  std::vector<Case> cases = {
      {"localhost", with_ca, ""},
      {"127.0.0.1", with_ca, ""},
      {"localhost", without_ca,
       "certificate verify failed: unable to get local issuer certificate"},
  };
  // ALT_HOST is optional; when set, its address is not in the server certificate, so the chain
  // verifies but the name check fails.
  if (!sb.Var("ALT_HOST").empty()) {
    cases.push_back(
        {sb.Var("ALT_HOST"), with_ca, "certificate verify failed: IP address mismatch"});
  }
  // SSL_CERT_FILE is process-wide state, so its old value or absence is kept for restoring after
  // the cases.
  const char* saved = ::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved_value =
      saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.file);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    // No sslrootcert is given, so verification uses OpenSSL's default roots, which SSL_CERT_FILE
    // points at the bundle of the current case.
    auto config = testing_support::ParseIsolated("host=" + c.host + " port=" + sb.port() +
                                                 " dbname=posts user=" + sb.Var("TRUST_USER") +
                                                 " sslmode=verify-full");
    ASSERT_THAT(config, IsOk());
    auto conn = Connection::Connect(*config);
    // An empty reason means the connect must succeed over TLS.
    if (c.reason.empty()) {
      ASSERT_THAT(conn, IsOk());
      EXPECT_TRUE((*conn)->is_tls());
      continue;
    }
    ASSERT_FALSE(conn);
    // Both the handshake wording and the OpenSSL reason must appear, so the failure is a
    // certificate check, not some other error.
    EXPECT_NE(conn.error().message().find("tls error (tls handshake tcp "), std::string::npos)
        << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.reason), std::string::npos) << conn.error().message();
  }
  // Put the variable back, or remove it if it was unset at the start.
  if (saved_value) {
    ::setenv("SSL_CERT_FILE", saved_value->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace pg
