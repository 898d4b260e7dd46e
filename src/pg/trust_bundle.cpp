// The lazily decoded bundle of trusted roots and its OpenSSL lookup method.
//
// Verification sees exactly the store an eager load would give for every subject it asks about:
// OpenSSL consults a store's lookups whenever it holds no certificate of the subject in question
// (issuer search and the search for all certificates of a name alike), and this lookup then adds
// every certificate of the bundle with that subject, in file order, before answering. Duplicates
// are dropped by the store as when loading eagerly, and certificates of one subject keep the
// order of the file.
#include "pg/trust_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <optional>

namespace pg {
namespace {

// One BER/DER element: its tag, its content and where the next element begins. Only what
// certificates use: single-byte tags and definite lengths of up to four bytes.
struct Element {
  unsigned char tag = 0;
  const unsigned char* begin = nullptr;  // the tag byte
  const unsigned char* content = nullptr;
  const unsigned char* end = nullptr;  // one past the content
};

std::optional<Element> ReadElement(const unsigned char* p, const unsigned char* limit) {
  if (limit - p < 2) return std::nullopt;
  Element e;
  e.begin = p;
  e.tag = *p++;
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  size_t length = *p++;
  if (length == 0x80) return std::nullopt;  // indefinite
  if (length > 0x80) {
    size_t bytes = length & 0x7f;
    if (bytes > 4 || static_cast<size_t>(limit - p) < bytes) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | *p++;
  }
  if (static_cast<size_t>(limit - p) < length) return std::nullopt;
  e.content = p;
  e.end = p + length;
  return e;
}

// The subject field of a certificate's DER, located by walking the outer structure:
// Certificate { TBSCertificate { [0] version OPTIONAL, serial, signature, issuer, validity,
// subject, ... } ... }. Empty when the layout is not the expected one.
std::string_view SubjectDer(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  auto cert = ReadElement(data, data + der.size());
  if (!cert || cert->tag != 0x30) return {};
  auto field = ReadElement(cert->content, cert->end);
  if (!field || field->tag != 0x30) return {};
  const unsigned char* tbs_end = field->end;
  field = ReadElement(field->content, tbs_end);
  if (field && field->tag == 0xa0) field = ReadElement(field->end, tbs_end);
  for (unsigned char tag : {0x02, 0x30, 0x30, 0x30}) {  // serial, signature, issuer, validity
    if (!field || field->tag != tag) return {};
    field = ReadElement(field->end, tbs_end);
  }
  if (!field || field->tag != 0x30) return {};
  return std::string_view(reinterpret_cast<const char*>(field->begin),
                          static_cast<size_t>(field->end - field->begin));
}

X509_NAME* DecodeName(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name != nullptr && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

// The bundle a lookup serves; owned by the lookup and freed with it (and so with the store).
using Holder = std::shared_ptr<TrustBundle>;

int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  auto* holder = static_cast<Holder*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || holder == nullptr || name == nullptr) return 0;
  std::vector<X509*> certs = (*holder)->CertificatesFor(name);
  if (certs.empty()) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  // A certificate already in the store is skipped by it; no error is left behind.
  ERR_set_mark();
  for (X509* cert : certs) X509_STORE_add_cert(store, cert);
  ERR_pop_to_mark();
  // The answer is the store's first certificate of the name, as when it had held them all along.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* first =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* found = first == nullptr ? nullptr : X509_OBJECT_get0_X509(first);
  X509_STORE_unlock(store);
  // The store keeps its reference for its life, so `found` stays valid after the unlock.
  if (found == nullptr || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
  // The caller takes a reference of its own as well; one of the two is given back here, as the
  // lookup method's documentation prescribes.
  X509_free(found);
  return 1;
}

void FreeLookup(X509_LOOKUP* lookup) {
  delete static_cast<Holder*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// The lookup method, made once per process and never freed (stores may outlive any owner).
X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("posts trust bundle");
    if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, GetBySubject) != 1 ||
                         X509_LOOKUP_meth_set_free(m, FreeLookup) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<TrustBundle> TrustBundle::Index(std::string_view pem) {
  std::shared_ptr<TrustBundle> bundle(new TrustBundle());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  bool any_certificate = false;
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &type, &header, &data, &len) != 1) break;
    if (std::strcmp(type, "CERTIFICATE") == 0 && header[0] == '\0') {
      Block block;
      block.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      std::string_view subject = SubjectDer(block.der);
      if (!subject.empty()) block.subject = DecodeName(subject);
      bundle->blocks_.push_back(std::move(block));
      Block& added = bundle->blocks_.back();
      // The first certificate that decodes proves the bundle usable; one whose subject could not
      // be read cheaply is decoded now, as it would have to be at its first lookup.
      if (!any_certificate || added.subject == nullptr) {
        any_certificate |= bundle->Decode(added) != nullptr;
      }
    }
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (!any_certificate) return nullptr;
  return bundle;
}

TrustBundle::~TrustBundle() {
  for (Block& block : blocks_) {
    X509_NAME_free(block.subject);
    X509_free(block.cert);
  }
}

x509_st* TrustBundle::Decode(Block& block) {
  if (block.decoded) return block.cert;
  block.decoded = true;
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  block.cert = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
  if (block.cert == nullptr) {
    ERR_clear_error();
  } else if (block.subject == nullptr) {
    block.subject = X509_NAME_dup(X509_get_subject_name(block.cert));
  }
  return block.cert;
}

std::vector<x509_st*> TrustBundle::CertificatesFor(const X509_name_st* name) {
  std::vector<X509*> certs;
  std::lock_guard lock(mutex_);
  for (Block& block : blocks_) {
    // A block without a subject failed to decode at indexing; it can never match.
    if (block.subject == nullptr || X509_NAME_cmp(block.subject, name) != 0) continue;
    if (X509* cert = Decode(block)) certs.push_back(cert);
  }
  return certs;
}

size_t TrustBundle::decoded_count() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Block& block : blocks_) n += block.decoded && block.cert != nullptr;
  return n;
}

bool TrustBundle::Attach(const std::shared_ptr<TrustBundle>& bundle, x509_store_st* store) {
  X509_LOOKUP_METHOD* method = BundleMethod();
  if (method == nullptr || !bundle) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
  return X509_LOOKUP_set_method_data(lookup, new Holder(bundle)) == 1;
}

}  // namespace pg
