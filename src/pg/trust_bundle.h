// A PEM file of trusted roots, indexed by subject name without decoding its certificates: OpenSSL
// asks for the issuers it needs through a lookup method, and only those certificates are decoded.
// A bundle of a hundred roots then costs at cold start what its one or two used roots cost.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct X509_name_st;
struct x509_store_st;

namespace pg {

class TrustBundle {
 public:
  // Indexes every "CERTIFICATE" block without headers, in file order, up to the first malformed
  // PEM block (later blocks are ignored). nullptr when no block decodes to a certificate. Decodes
  // whole certificates only as far as it takes to find the first one that decodes, and a block
  // whose subject it cannot locate cheaply.
  static std::shared_ptr<TrustBundle> Index(std::string_view pem);

  ~TrustBundle();
  TrustBundle(const TrustBundle&) = delete;
  TrustBundle& operator=(const TrustBundle&) = delete;

  // Adds to `store` a lookup that serves this bundle's certificates by subject. The store keeps
  // the bundle alive. False when OpenSSL refuses the lookup.
  static bool Attach(const std::shared_ptr<TrustBundle>& bundle, x509_store_st* store);

  // The certificates of the bundle whose subject equals `name` (OpenSSL's name comparison), in
  // file order, each decoded once; blocks that do not decode are left out. References are the
  // bundle's own.
  std::vector<x509_st*> CertificatesFor(const X509_name_st* name);

  size_t block_count() const { return blocks_.size(); }
  // How many blocks have been decoded to certificates so far.
  size_t decoded_count() const;

 private:
  struct Block {
    std::string der;
    X509_name_st* subject = nullptr;  // null: locate by decoding the whole certificate
    x509_st* cert = nullptr;
    bool decoded = false;  // `cert` holds the outcome of decoding (null: it failed)
  };

  TrustBundle() = default;
  // Decodes the block once; the certificate or null. Callers hold `mutex_`.
  x509_st* Decode(Block& block);

  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
};

}  // namespace pg
