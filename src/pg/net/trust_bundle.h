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
  // whole certificates only as far as it takes to find the first one that decodes, and any block
  // whose subject cannot be found in its DER without decoding.
  static std::shared_ptr<TrustBundle> Index(std::string_view pem);
  // The same for certificate blocks already read, given as DER in file order.
  static std::shared_ptr<TrustBundle> FromBlocks(std::vector<std::string> ders);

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

  // What can be told of a subject name without decoding it; see KeyOf. Public for the fuzz
  // target.
  struct NameKey {
    struct Entry {
      std::string type;     // the attribute type's OID content
      std::string letters;  // the value's ASCII letters (lower case) and digits
      bool any_value = false;
    };
    bool any = false;  // not read: may equal any name
    std::vector<Entry> entries;

    // False only when the two names cannot be equal under OpenSSL's comparison.
    bool MayEqual(const NameKey& other) const;
  };
  static NameKey KeyOf(std::string_view name_der);

 private:
  struct Block {
    std::string der;
    size_t subject_at = 0, subject_size = 0;  // the subject's DER within `der`; none: size 0
    NameKey key;
    X509_name_st* subject = nullptr;  // decoded on first need
    bool subject_decoded = false;
    x509_st* cert = nullptr;
    bool decoded = false;  // `cert` holds the outcome of decoding (null: it failed)
  };

  TrustBundle() = default;
  // Decodes the block once; the certificate or null. Callers hold `mutex_` (or own the bundle
  // alone).
  x509_st* Decode(Block& block);
  // The block's subject, decoded once; null when it does not decode.
  X509_name_st* Subject(Block& block);

  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
};

}  // namespace pg
