// The lazily decoded root bundle against the eager store it replaces: for bundles with the root at
// the end, intermediates, duplicate subjects, expired twins and malformed blocks, verification
// through the bundle's lookup must give the same verdict, error and chain as a store that holds
// every certificate of the file, while decoding only the certificates it uses. Certificates are
// made here with OpenSSL's API (EC keys), so that validity periods can lie in the past.
#include "pg/net/trust_bundle.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg/net/pem_certificates.h"
#include "pg/net/system_roots.h"
#include "pg/net/tls_config.h"
#include "pg/pg_test_env.h"
#include "pg/settings/conn_config.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace pg {
namespace {

using testing_support::IsOk;
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

struct CertSpec {
  std::string subject;  // a CN
  std::string issuer;   // a CN; the issuer's key is `issuer_key`
  EVP_PKEY* key;
  EVP_PKEY* issuer_key;
  long not_before_days = -1;
  long not_after_days = 30;
  bool ca = true;
  long serial = 1;
  std::string san;                   // for leaves
  X509* issuer_cert = nullptr;       // null: self-signed
  X509_NAME* issuer_name = nullptr;  // as written in the certificate; null: CN=issuer
};

CertPtr MakeCert(const CertSpec& s) {
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), s.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), s.not_after_days * 86400);
  auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* subject = name(s.subject);
  X509_NAME* issuer = name(s.issuer);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, s.issuer_name != nullptr ? s.issuer_name : issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, s.key);
  auto extend = [&](int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, s.issuer_cert == nullptr ? x : s.issuer_cert, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // Key identifiers, as real CAs have them: they tell apart issuers of one name.
  extend(NID_subject_key_identifier, "hash");
  if (s.issuer_cert != nullptr) extend(NID_authority_key_identifier, "keyid:always");
  if (s.ca) {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(NID_basic_constraints, "CA:FALSE");
    extend(NID_subject_alt_name, s.san);
  }
  EXPECT_GT(X509_sign(x, s.issuer_key, EVP_sha256()), 0);
  return cert;
}

// The certificate's PEM; `trusted`: as a "TRUSTED CERTIFICATE" block.
std::string Pem(const CertPtr& cert, bool trusted = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (trusted) {
    PEM_write_bio_X509_AUX(bio.get(), cert.get());
  } else {
    PEM_write_bio_X509(bio.get(), cert.get());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The fixed cast: a root "ca" with an intermediate and a server certificate for db.test; the same
// root re-issued (same key) once expired; an impostor root named "ca" with another key; the
// intermediate's own subject-twin root; unrelated roots.
struct Pki {
  KeyPtr ca_key = NewKey(), inter_key = NewKey(), leaf_key = NewKey(), impostor_key = NewKey();
  CertPtr ca = MakeCert({"ca", "ca", ca_key.get(), ca_key.get(), -1, 30, true, 1});
  CertPtr ca_expired = MakeCert({"ca", "ca", ca_key.get(), ca_key.get(), -30, -2, true, 2});
  CertPtr ca_impostor =
      MakeCert({"ca", "ca", impostor_key.get(), impostor_key.get(), -1, 30, true, 3});
  CertPtr inter =
      MakeCert({"inter", "ca", inter_key.get(), ca_key.get(), -1, 30, true, 4, "", ca.get()});
  CertPtr leaf = MakeCert({"db.test", "inter", leaf_key.get(), inter_key.get(), -1, 30, false, 5,
                           "DNS:db.test,IP:127.0.0.1", inter.get()});
  std::vector<CertPtr> unrelated;

  Pki() {
    for (int i = 0; i < 40; ++i) {
      KeyPtr key = NewKey();
      std::string cn = "unrelated root " + std::to_string(i);
      unrelated.push_back(MakeCert({cn, cn, key.get(), key.get(), -1, 30, true, 100 + i}));
    }
  }

  std::string Unrelated() const {
    std::string pem;
    for (const auto& cert : unrelated) pem += Pem(cert);
    return pem;
  }
};

const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

// The eager store, loaded up front: every "CERTIFICATE" block without headers that decodes, in
// order, up to the first malformed PEM block.
StorePtr EagerStore(const std::string& pem) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    const unsigned char* p = data;
    if (std::string(name) == "CERTIFICATE" && header[0] == '\0') {
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return store;
}

// A block whose DER is no certificate, and a block that is not PEM.
const std::string kBadDer = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
const std::string kBadPem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

// The PEM of `root` with the tag of its public key changed: its subject can still be read from the
// DER, but the certificate no longer decodes.
std::string Undecodable(const CertPtr& root) {
  unsigned char* der = nullptr;
  int len = i2d_X509(root.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  unsigned char* name = nullptr;
  int name_len = i2d_X509_NAME(X509_get_subject_name(root.get()), &name);
  std::string subject(reinterpret_cast<char*>(name), static_cast<size_t>(name_len));
  OPENSSL_free(name);
  size_t at = bytes.rfind(subject) + subject.size();  // the subject precedes the public key
  EXPECT_EQ(bytes[at], '\x30');
  bytes[at] = '\x31';
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  long pem_len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(pem_len));
}

struct Verdict {
  bool ok = false;
  int error = 0;
  int depth = 0;
  std::vector<std::string> chain;  // serial numbers, leaf first

  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  os << (v.ok ? "ok" : X509_verify_cert_error_string(v.error)) << " at " << v.depth << " [";
  for (const auto& s : v.chain) os << s << " ";
  return os << "]";
}

// Verifies `leaf` with `untrusted` intermediates against `store` as a TLS client does for
// verify-full with host db.test.
Verdict Verify(X509_STORE* store, const CertPtr& leaf, const std::vector<CertPtr>& untrusted) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& cert : untrusted) sk_X509_push(chain, cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), chain);
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "db.test", 0);
  Verdict v;
  v.ok = X509_verify_cert(ctx) == 1;
  v.error = X509_STORE_CTX_get_error(ctx);
  v.depth = X509_STORE_CTX_get_error_depth(ctx);
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; i < sk_X509_num(built); ++i) {
    v.chain.push_back(
        std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(sk_X509_value(built, i)))));
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  ERR_clear_error();
  return v;
}

TEST(TrustBundle, VerifiesExactlyAsTheEagerStore) {
  const Pki& k = TestPki();
  const std::string ca = Pem(k.ca), inter = Pem(k.inter), expired = Pem(k.ca_expired),
                    impostor = Pem(k.ca_impostor), others = k.Unrelated(),
                    broken = Undecodable(k.ca);
  const std::string headers =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\n" +
      ca.substr(ca.find('\n') + 1);
  struct Case {
    std::string name;
    std::string bundle;
    bool send_intermediate;
    int error;  // X509_V_OK when verification succeeds
    size_t max_decoded;
  };
  const std::vector<Case> cases = {
      {"root last of many", others + ca, true, X509_V_OK, 2},
      {"root first", ca + others, true, X509_V_OK, 1},
      {"intermediate only in the bundle", others + inter + ca, false, X509_V_OK, 3},
      {"intermediate in the bundle but not its root", inter + others, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 1},
      {"wrong roots only", others, true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
      {"impostor of the same subject first", impostor + others + ca, true, X509_V_OK, 2},
      {"impostor of the same subject last", ca + others + impostor, true, X509_V_OK, 2},
      {"expired twin first", expired + others + ca, true, X509_V_OK, 2},
      {"expired twin last", ca + others + expired, true, X509_V_OK, 2},
      {"expired twin alone", others + expired, true, X509_V_ERR_CERT_HAS_EXPIRED, 2},
      {"the same root twice", ca + others + ca, true, X509_V_OK, 3},
      {"a twin that does not decode", others + broken + ca, true, X509_V_OK, 2},
      {"a block with headers is no root", others + headers, true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
      {"a block that does not decode is skipped", kBadDer + others + ca, true, X509_V_OK, 2},
      {"malformed PEM ends the bundle", others + kBadPem + ca, true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
      {"malformed PEM after the root", others + ca + kBadPem, true, X509_V_OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CertPtr> untrusted;
    if (c.send_intermediate) untrusted.push_back(k.inter);
    StorePtr eager = EagerStore(c.bundle);
    Verdict expected = Verify(eager.get(), k.leaf, untrusted);
    EXPECT_EQ(expected.error, c.error) << expected;

    std::shared_ptr<TrustBundle> bundle = TrustBundle::Index(c.bundle);
    ASSERT_NE(bundle, nullptr);
    StorePtr lazy(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(TrustBundle::Attach(bundle, lazy.get()));
    EXPECT_EQ(Verify(lazy.get(), k.leaf, untrusted), expected);
    EXPECT_LE(bundle->decoded_count(), c.max_decoded);
    // A second verification finds what the first one loaded, and the same answer.
    EXPECT_EQ(Verify(lazy.get(), k.leaf, untrusted), expected);
  }
}

TEST(TrustBundle, IndexRefusesBundlesWithoutAUsableCertificate) {
  const Pki& k = TestPki();
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMAMCAQE=\n-----END PRIVATE KEY-----\n";
  for (const std::string& pem :
       {std::string(), std::string("no PEM here\n"), kBadDer, key,
        "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n" + Pem(k.ca)}) {
    EXPECT_EQ(TrustBundle::Index(pem), nullptr) << pem;
  }
  // Text around the blocks is ignored, as by the PEM reader.
  auto bundle = TrustBundle::Index("comment\n" + Pem(k.ca) + "trailer\n" + Pem(k.inter));
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->block_count(), 2u);
}

// A name of one common name of the given ASN.1 string type (bytes as given).
std::shared_ptr<X509_NAME> NameOf(int type, const std::string& bytes) {
  std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(name.get(), "CN", type,
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), -1, 0);
  return name;
}

// OpenSSL matches an issuer to a root by a canonical form of their names (case, white space and
// string type aside): the bundle must find a root so spelled differently, and nothing else.
TEST(TrustBundle, FindsRootsByOpenSslsNameComparison) {
  const Pki& k = TestPki();
  KeyPtr root_key = NewKey(), leaf_key = NewKey();
  auto root_name = NameOf(V_ASN1_PRINTABLESTRING, "Spelling Root");
  CertPtr root = MakeCert(
      {"", "", root_key.get(), root_key.get(), -1, 30, true, 7, "", nullptr, root_name.get()});
  X509_set_subject_name(root.get(), root_name.get());
  ASSERT_GT(X509_sign(root.get(), root_key.get(), EVP_sha256()), 0);
  const std::string bundle = k.Unrelated() + Pem(root);
  struct Case {
    std::string name;
    std::shared_ptr<X509_NAME> issuer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"same bytes", NameOf(V_ASN1_PRINTABLESTRING, "Spelling Root"), true},
      {"case and spaces", NameOf(V_ASN1_UTF8STRING, "  spelling   ROOT "), true},
      {"BMPString",
       NameOf(V_ASN1_BMPSTRING, std::string("\0s\0p\0e\0l\0l\0i\0n\0g\0 \0r\0o\0o\0t", 26)), true},
      {"another name", NameOf(V_ASN1_UTF8STRING, "Spelling Roots"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPtr leaf = MakeCert({"db.test", "", leaf_key.get(), root_key.get(), -1, 30, false, 8,
                             "DNS:db.test", root.get(), c.issuer.get()});
    StorePtr eager = EagerStore(bundle);
    Verdict expected = Verify(eager.get(), leaf, {});
    EXPECT_EQ(expected.ok, c.ok) << expected;
    std::shared_ptr<TrustBundle> lazy_bundle = TrustBundle::Index(bundle);
    ASSERT_NE(lazy_bundle, nullptr);
    StorePtr lazy(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(TrustBundle::Attach(lazy_bundle, lazy.get()));
    EXPECT_EQ(Verify(lazy.get(), leaf, {}), expected);
    EXPECT_LE(lazy_bundle->decoded_count(), 2u);
  }
}

// A bundle whose one usable root sits behind many others, through the connection settings and a
// real handshake: verify-full accepts the right host and refuses another, and the handshake
// decodes the root without the others.
TEST(TrustBundle, HandshakeThroughTheConnectionSettings) {
  const Pki& k = TestPki();
  TestEnv env;
  std::string bundle = env.home.Write("bundle.pem", k.Unrelated() + Pem(k.ca));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx(SSL_CTX_new(TLS_server_method()),
                                                               SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(server_ctx.get(), k.leaf.get()), 1);
  ASSERT_EQ(SSL_CTX_add1_chain_cert(server_ctx.get(), k.inter.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx.get(), k.leaf_key.get()), 1);

  for (const auto& [host, ok] : std::vector<std::pair<std::string, bool>>{
           {"db.test", true}, {"127.0.0.1", true}, {"other.test", false}}) {
    auto config = env.Parse("host=" + host + " sslmode=verify-full sslrootcert=" + bundle);
    ASSERT_THAT(config, IsOk());
    ASSERT_NE(config->attempts.front().tls, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread server([&] {
      SSL* s = SSL_new(server_ctx.get());
      SSL_set_fd(s, fds[1]);
      SSL_accept(s);
      SSL_free(s);
    });
    auto ssl = config->attempts.front().tls->NewSession();
    ASSERT_TRUE(ssl.has_value());
    SSL_set_fd(ssl->get(), fds[0]);
    bool connected = SSL_connect(ssl->get()) == 1;
    long verify = SSL_get_verify_result(ssl->get());
    // Lets the server see the end; after a handshake it still writes its session tickets.
    if (!connected) ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ssl->reset();
    ::close(fds[0]);
    ::close(fds[1]);
    ERR_clear_error();
    EXPECT_EQ(connected, ok) << host;
    EXPECT_EQ(verify, ok ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH) << host;
  }
}

// Sets (or, with nullopt, unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old == nullptr ? std::nullopt : std::optional<std::string>(old)});
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

CtxPtr NewClientContext() { return CtxPtr(SSL_CTX_new(TLS_client_method()), SSL_CTX_free); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine's own roots when it has a bundle file (some 145 on Debian), else stand-ins.
std::string SystemBundleOrStandIns() {
  std::string text = FileText("/etc/ssl/certs/ca-certificates.crt");
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos ? text
                                                                       : TestPki().Unrelated();
}

// SSL_CERT_FILE naming a bundle: the file is served by subject, and verification gives what
// OpenSSL's default paths give with the file loaded whole, except for a block that does not
// decode, which OpenSSL's whole-file load answers by dropping every root of the file.
TEST(TrustBundle, SystemBundleFileVerifiesAsOpenSslsDefaultPaths) {
  const Pki& k = TestPki();
  testing_support::TempDir dir;
  const std::string system = SystemBundleOrStandIns(), ca = Pem(k.ca), inter = Pem(k.inter);
  struct Case {
    std::string name;
    std::string bundle;
    bool send_intermediate;
    int error;        // X509_V_OK when verification succeeds
    bool lazy;        // served by subject rather than loaded whole
    int eager_error;  // what the whole-file load gives, where it differs
  };
  constexpr int kSame = -1;
  const std::vector<Case> cases = {
      {"root last of the system's", system + ca, true, X509_V_OK, true, kSame},
      {"root first", ca + system, true, X509_V_OK, true, kSame},
      {"intermediate in the file", system + inter + ca, false, X509_V_OK, true, kSame},
      {"the system's roots only", system, true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true,
       kSame},
      {"expired twin first", Pem(k.ca_expired) + system + ca, true, X509_V_OK, true, kSame},
      {"expired twin alone", system + Pem(k.ca_expired), true, X509_V_ERR_CERT_HAS_EXPIRED, true,
       kSame},
      {"impostor first", Pem(k.ca_impostor) + system + ca, true, X509_V_OK, true, kSame},
      {"malformed PEM: loaded whole, so nothing", system + kBadPem + ca, true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, kSame},
      {"a trusted certificate block: loaded whole", system + Pem(k.ca, true), true, X509_V_OK,
       false, kSame},
      {"a block that does not decode is left out", kBadDer + system + ca, true, X509_V_OK, true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a twin that does not decode is left out", system + Undecodable(k.ca) + ca, true, X509_V_OK,
       true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CertPtr> untrusted;
    if (c.send_intermediate) untrusted.push_back(k.inter);
    std::string path = dir.Write("roots" + std::to_string(n++) + ".pem", c.bundle);
    ScopedEnv env({{"SSL_CERT_FILE", path}, {"SSL_CERT_DIR", std::nullopt}});

    CtxPtr eager = NewClientContext();
    ASSERT_EQ(SSL_CTX_set_default_verify_paths(eager.get()), 1);
    ERR_clear_error();
    Verdict expected = Verify(SSL_CTX_get_cert_store(eager.get()), k.leaf, untrusted);
    EXPECT_EQ(expected.error, c.eager_error == kSame ? c.error : c.eager_error) << expected;

    CtxPtr lazy = NewClientContext();
    std::shared_ptr<TrustBundle> bundle = LoadSystemRoots(lazy.get(), DefaultSystemRootPlaces());
    EXPECT_EQ(bundle != nullptr, c.lazy);
    Verdict verdict = Verify(SSL_CTX_get_cert_store(lazy.get()), k.leaf, untrusted);
    EXPECT_EQ(verdict.error, c.error) << verdict;
    if (c.eager_error == kSame) {
      EXPECT_EQ(verdict, expected);
    }
    if (bundle) {
      EXPECT_GT(bundle->block_count(), 3u);
      EXPECT_LE(bundle->decoded_count(), 3u);
    }
  }
}

// Without SSL_CERT_FILE and SSL_CERT_DIR: a hashed directory first, then the first bundle file
// that loads, then OpenSSL's default file.
TEST(TrustBundle, SystemRootPlacesInTheirOrder) {
  const Pki& k = TestPki();
  ScopedEnv env({{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  testing_support::TempDir dir;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(k.ca.get()), nullptr, nullptr, nullptr));
  const std::string hashed = dir.Path("hashed"), no_links = dir.Path("plain");
  dir.Write("hashed/" + std::string(hash) + ".0", Pem(k.ca));
  dir.Write("plain/ca.pem", Pem(k.ca));
  const std::string missing = dir.Path("missing.pem");
  const std::string malformed = dir.Write("malformed.pem", kBadPem + Pem(k.ca));
  const std::string good = dir.Write("good.pem", k.Unrelated() + Pem(k.ca));
  const std::string wrong = dir.Write("wrong.pem", k.Unrelated());
  const std::string trusted = dir.Write("trusted.pem", Pem(k.ca, true));
  struct Case {
    std::string name;
    SystemRootPlaces places;
    bool ok;
    std::optional<size_t> lazy_blocks;  // the blocks of the file served by subject, if one is
  };
  const std::vector<Case> cases = {
      {"a hashed directory before any file", {{no_links, hashed}, {wrong}}, true, std::nullopt},
      {"a directory without hash links is passed over", {{no_links}, {good}}, true, 41},
      {"files that do not load are passed over", {{}, {missing, malformed, good}}, true, 41},
      {"the first file that loads is the one", {{}, {wrong, good}}, false, 40},
      {"a file of other blocks is loaded whole", {{}, {trusted, wrong}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtxPtr ctx = NewClientContext();
    std::shared_ptr<TrustBundle> bundle = LoadSystemRoots(ctx.get(), c.places);
    EXPECT_EQ(bundle ? std::optional(bundle->block_count()) : std::nullopt, c.lazy_blocks);
    Verdict verdict = Verify(SSL_CTX_get_cert_store(ctx.get()), k.leaf, {k.inter});
    EXPECT_EQ(verdict.ok, c.ok) << verdict;
    if (bundle) {
      EXPECT_LE(bundle->decoded_count(), 2u);
    }
  }
  // No place holds roots: OpenSSL's default file, served by subject when it is a bundle.
  CtxPtr ctx = NewClientContext();
  std::shared_ptr<TrustBundle> bundle = LoadSystemRoots(ctx.get(), {{no_links}, {missing}});
  std::string default_file = FileText(X509_get_default_cert_file());
  if (default_file.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->block_count(), CertificateBlocks(default_file).size());
  }
  EXPECT_FALSE(Verify(SSL_CTX_get_cert_store(ctx.get()), k.leaf, {k.inter}).ok);

  // SSL_CERT_DIR's directory beside SSL_CERT_FILE's bundle, as OpenSSL's default paths have it.
  ScopedEnv both({{"SSL_CERT_FILE", wrong}, {"SSL_CERT_DIR", hashed}});
  ctx = NewClientContext();
  bundle = LoadSystemRoots(ctx.get(), DefaultSystemRootPlaces());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->block_count(), 40u);
  EXPECT_TRUE(Verify(SSL_CTX_get_cert_store(ctx.get()), k.leaf, {k.inter}).ok);
}

}  // namespace
}  // namespace pg
