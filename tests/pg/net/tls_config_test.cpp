// TLS configurations per mode, checked by real handshakes with an OpenSSL server over a socket
// pair, and the failure texts of the configuration. Certificates and keys are throwaway ones made
// by the openssl command; the key pass phrase is an obviously fake value.
#include "pg/net/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "pg/pg_test_env.h"
#include "pg/settings/conn_config.h"
#include "pg/settings/file_text.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace pg {
namespace {

using testing_support::IsOk;

constexpr char kPassPhrase[] = "fake-key-phrase";

// Root CA -> intermediate -> server certificate for "db.test" and 127.0.0.1; a second, unrelated
// root; a client certificate from the root with its RSA key plain and encrypted (PKCS#1 with
// DEK-Info); an encrypted EC key.
const testing_support::TempDir& Pki() {
  static const auto dir = [] {
    auto d = std::make_unique<testing_support::TempDir>();
    d->Write("server.ext",
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:db.test,IP:127.0.0.1\n"
             "extendedKeyUsage=serverAuth\n");
    d->Write("inter.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    d->Write("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    std::string script = "set -e; cd '" + d->path().string() + "'\n" + R"(
ec() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }
root() { ec $1.key; openssl req -x509 -new -key $1.key -subj /CN=$1 -days 2 -out $1.crt \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
sign() { openssl req -new -key $1.key -subj /CN=$3 -out $1.csr
  openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 \
    -extfile $1.ext -out $1.crt; }
root ca; root other
ec inter.key; sign inter ca test-intermediate
ec server.key; sign server inter db.test
cat server.crt inter.crt > server-chain.crt
openssl genrsa -out client.key 2048; sign client ca alice
openssl rsa -in client.key -aes256 -passout pass:)" +
                         std::string(kPassPhrase) + R"( -traditional -out client-enc.key
ec ec.key; openssl ec -in ec.key -aes256 -passout pass:)" +
                         std::string(kPassPhrase) + R"( -out ec-enc.key
)";
    d->Write("make.sh", script);
    std::string cmd = "bash '" + d->Path("make.sh") + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making test certificates failed");
    return d;
  }();
  return *dir;
}

std::string PkiPath(const std::string& name) { return Pki().Path(name); }

struct Outcome {
  bool ok = false;
  std::string sni;  // the server name the server saw
  bool client_cert = false;
};

// One handshake between `tls` and an OpenSSL server presenting the server chain (and asking for
// a client certificate, which it accepts whatever it is).
Outcome Handshake(const TlsClientConfig& tls) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx(SSL_CTX_new(TLS_server_method()),
                                                               SSL_CTX_free);
  EXPECT_EQ(
      SSL_CTX_use_certificate_chain_file(server_ctx.get(), PkiPath("server-chain.crt").c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx.get(), PkiPath("server.key").c_str(),
                                        SSL_FILETYPE_PEM),
            1);
  SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });

  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Outcome out;
  std::thread server([&] {
    SSL* s = SSL_new(server_ctx.get());
    SSL_set_fd(s, fds[1]);
    if (SSL_accept(s) == 1) {
      const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      out.sni = name == nullptr ? "" : name;
      X509* peer = SSL_get1_peer_certificate(s);
      out.client_cert = peer != nullptr;
      X509_free(peer);
    }
    SSL_free(s);
  });
  auto ssl = tls.NewSession();
  EXPECT_TRUE(ssl.has_value());
  SSL_set_fd(ssl->get(), fds[0]);
  out.ok = SSL_connect(ssl->get()) == 1;
  if (!out.ok) ::shutdown(fds[0], SHUT_RDWR);  // lets the server see the end
  server.join();
  ssl->reset();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

// The TLS configuration of the first attempt that uses TLS for `conn_string`.
std::shared_ptr<const TlsClientConfig> FirstTls(const TestEnv& env,
                                                const std::string& conn_string) {
  auto config = env.Parse(conn_string);
  EXPECT_THAT(config, IsOk()) << conn_string;
  if (!config) return nullptr;
  for (const auto& attempt : config->attempts) {
    if (attempt.tls) return attempt.tls;
  }
  ADD_FAILURE() << "no TLS attempt for " << conn_string;
  return nullptr;
}

TEST(TlsConfig, ModesAgainstARealServer) {
  TestEnv env;
  const std::string ca = " sslrootcert=" + PkiPath("ca.crt");
  const std::string other = " sslrootcert=" + PkiPath("other.crt");
  struct Case {
    std::string conn_string;
    bool ok;
    std::string sni;
  };
  for (const auto& c : std::vector<Case>{
           // Not verified: any certificate does.
           {"host=db.test sslmode=prefer" + other, true, "db.test"},
           {"host=wrong.test sslmode=allow", true, "wrong.test"},
           {"host=wrong.test sslmode=require", true, "wrong.test"},
           // "require" with roots verifies the chain like verify-ca.
           {"host=wrong.test sslmode=require" + ca, true, "wrong.test"},
           {"host=db.test sslmode=require" + other, false, ""},
           // verify-ca: the chain (through the intermediate the server sends), not the name.
           {"host=wrong.test sslmode=verify-ca" + ca, true, "wrong.test"},
           {"host=db.test sslmode=verify-ca" + other, false, ""},
           // The test root is not among the system's roots.
           {"host=db.test sslmode=verify-ca", false, ""},
           // verify-full: chain and name; an IP literal is checked but never sent as SNI.
           {"host=db.test sslmode=verify-full" + ca, true, "db.test"},
           {"host=wrong.test sslmode=verify-full" + ca, false, ""},
           {"host=127.0.0.1 sslmode=verify-full" + ca, true, ""},
           {"host=127.0.0.2 sslmode=verify-full" + ca, false, ""},
           {"host=db.test sslmode=verify-full" + other, false, ""},
           // sslsni: only "1" sends the name, except under verify-full.
           {"host=db.test sslmode=require sslsni=0", true, ""},
           {"host=db.test sslmode=verify-full sslsni=0" + ca, true, "db.test"},
           {"host=127.0.0.1 sslmode=require sslsni=1", true, ""},
       }) {
    auto tls = FirstTls(env, c.conn_string);
    ASSERT_NE(tls, nullptr);
    Outcome out = Handshake(*tls);
    EXPECT_EQ(out.ok, c.ok) << c.conn_string;
    if (c.ok) {
      EXPECT_EQ(out.sni, c.sni) << c.conn_string;
    }
  }
}

TEST(TlsConfig, SystemRootsHonourSslCertFile) {
  TestEnv env;
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved == nullptr ? "" : saved;
  ::setenv("SSL_CERT_FILE", PkiPath("ca.crt").c_str(), 1);
  auto tls = FirstTls(env, "host=db.test sslmode=verify-full");
  if (saved == nullptr) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  }
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(Handshake(*tls).ok);
}

TEST(TlsConfig, DefaultRootCertificateInHomeMakesRequireVerify) {
  TestEnv env;
  env.home.Write(".postgresql/root.crt", *ReadFileText(PkiPath("other.crt")));
  auto tls = FirstTls(env, "host=db.test sslmode=require");
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->verify_peer());
  EXPECT_FALSE(tls->verify_host());
  EXPECT_FALSE(Handshake(*tls).ok);
}

TEST(TlsConfig, ClientCertificates) {
  TestEnv env;
  const std::string cert = " sslcert=" + PkiPath("client.crt");
  for (const std::string& conn_string : {
           "host=db.test sslmode=require" + cert + " sslkey=" + PkiPath("client.key"),
           "host=db.test sslmode=require" + cert + " sslkey=" + PkiPath("client-enc.key") +
               " sslpassword=" + kPassPhrase,
       }) {
    auto tls = FirstTls(env, conn_string);
    ASSERT_NE(tls, nullptr);
    Outcome out = Handshake(*tls);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.client_cert);
  }

  // The default pair in the home directory, used only when both files exist.
  env.home.Write(".postgresql/postgresql.crt", *ReadFileText(PkiPath("client.crt")));
  auto tls = FirstTls(env, "host=db.test sslmode=require");
  ASSERT_NE(tls, nullptr);
  EXPECT_FALSE(Handshake(*tls).client_cert);
  env.home.Write(".postgresql/postgresql.key", *ReadFileText(PkiPath("client.key")));
  tls = FirstTls(env, "host=db.test sslmode=require");
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(Handshake(*tls).client_cert);
}

TEST(TlsConfig, FailureTexts) {
  TestEnv env;
  std::string no_certs = env.home.Write("empty.pem", "no certificates here\n");
  std::string missing = env.home.Path("missing.pem");
  const std::string cert = PkiPath("client.crt");
  const std::string enc_key = PkiPath("client-enc.key");
  struct Case {
    std::string settings;
    std::string reason;
    // A wrong password yields valid padding about once in 256 keys (each run makes new ones):
    // the garbage then fails as a key instead.
    std::string other_reason = "";
  };
  for (const auto& c : std::vector<Case>{
           {"sslrootcert=" + missing,
            "unable to read CA file: open " + missing + ": No such file or directory"},
           {"sslrootcert=" + no_certs, "unable to add CA to cert pool"},
           {"sslcert=" + cert, R"(both "sslcert" and "sslkey" are required)"},
           {"sslkey=" + enc_key, R"(both "sslcert" and "sslkey" are required)"},
           {"sslcert=" + cert + " sslkey=" + missing,
            "unable to read sslkey: open " + missing + ": No such file or directory"},
           {"sslcert=" + cert + " sslkey=" + no_certs, "sslkey holds no PEM block: " + no_certs},
           {"sslcert=" + cert + " sslkey=" + enc_key, "unable to find sslpassword"},
           {"sslcert=" + cert + " sslkey=" + enc_key + " sslpassword=fake-wrong-phrase",
            "unable to decrypt key: bad decrypt",
            "unable to load cert: the decrypted key is not a PKCS#1 RSA private key"},
           {"sslcert=" + missing + " sslkey=" + enc_key + " sslpassword=" + kPassPhrase,
            "unable to read cert: open " + missing + ": No such file or directory"},
           {"sslcert=" + no_certs + " sslkey=" + PkiPath("client.key"),
            "unable to load cert: no certificate found in " + no_certs},
           {"sslcert=" + cert + " sslkey=" + PkiPath("server.key"),
            "unable to load cert: private key does not match public key"},
           {"sslcert=" + cert + " sslkey=" + PkiPath("ec-enc.key") + " sslpassword=" + kPassPhrase,
            "unable to load cert: the decrypted key is not a PKCS#1 RSA private key"},
       }) {
    std::string conn_string = "host=db.test sslmode=require " + c.settings;
    auto config = env.Parse(conn_string);
    ASSERT_FALSE(config.has_value()) << c.settings;
    auto text = [&](const std::string& reason) {
      return "cannot parse `" + HidePassword(conn_string) + "`: failed to configure TLS (" +
             reason + ")";
    };
    if (c.other_reason.empty() || config.error().message() != text(c.other_reason)) {
      EXPECT_EQ(config.error().message(), text(c.reason));
    }
    EXPECT_EQ(config.error().message().find("fake-"), std::string::npos);
  }
}

TEST(TlsConfig, FilesAreReadOnlyForAttemptsWithTls) {
  TestEnv env;
  const std::string bad = " sslrootcert=" + env.home.Path("missing.pem");
  EXPECT_TRUE(env.Parse("host=db.test sslmode=disable" + bad).has_value());
  EXPECT_TRUE(env.Parse("host=/run/sock sslmode=verify-full" + bad).has_value());
  EXPECT_FALSE(env.Parse("host=/run/sock,db.test sslmode=allow" + bad).has_value());
}

}  // namespace
}  // namespace pg
