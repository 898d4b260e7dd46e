// The lazily decoded bundle of trusted roots and its OpenSSL lookup method.
//
// Verification sees exactly the store an eager load would give for every subject it asks about:
// OpenSSL consults a store's lookups whenever it holds no certificate of the subject in question
// (issuer search and the search for all certificates of a name alike), and this lookup then adds
// every certificate of the bundle with that subject, in file order, before answering. Duplicates
// are dropped by the store as when loading eagerly, and certificates of one subject keep the
// order of the file.
#include "pg/net/trust_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <optional>

#include "pg/net/pem_certificates.h"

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

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// OpenSSL compares names by a canonical form: each value of a string type in UTF-8, ASCII letters
// in lower case, white space trimmed and collapsed; values of other types as they are; the order
// of the attributes kept. Two equal names therefore have the same attribute types in the same
// order, and their ASCII values of PrintableString, UTF8String and IA5String have the same letters
// and digits up to case. That much is read here from the DER without decoding the name, so that
// only names that pass it are decoded and compared.
TrustBundle::NameKey TrustBundle::KeyOf(std::string_view der) {
  NameKey key;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  auto name = ReadElement(data, data + der.size());
  if (!name || name->tag != 0x30) return NameKey{true, {}};
  for (const unsigned char* rdn_at = name->content; rdn_at < name->end;) {
    auto rdn = ReadElement(rdn_at, name->end);
    if (!rdn || rdn->tag != 0x31) return NameKey{true, {}};
    rdn_at = rdn->end;
    for (const unsigned char* at = rdn->content; at < rdn->end;) {
      auto attribute = ReadElement(at, rdn->end);
      if (!attribute || attribute->tag != 0x30) return NameKey{true, {}};
      at = attribute->end;
      auto type = ReadElement(attribute->content, attribute->end);
      if (!type || type->tag != 0x06) return NameKey{true, {}};
      auto value = ReadElement(type->end, attribute->end);
      if (!value) return NameKey{true, {}};
      NameKey::Entry entry;
      entry.type.assign(reinterpret_cast<const char*>(type->content),
                        static_cast<size_t>(type->end - type->content));
      bool text = value->tag == 0x13 || value->tag == 0x0c || value->tag == 0x16;
      for (const unsigned char* c = value->content; text && c < value->end; ++c) {
        if (*c >= 0x80) text = false;
        if (IsAsciiAlnum(*c))
          entry.letters.push_back(static_cast<char>(*c | (*c >= 'A' ? 0x20 : 0)));
      }
      entry.any_value = !text;
      if (!text) entry.letters.clear();
      key.entries.push_back(std::move(entry));
    }
  }
  return key;
}

bool TrustBundle::NameKey::MayEqual(const NameKey& other) const {
  if (any || other.any) return true;
  if (entries.size() != other.entries.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = entries[i];
    const Entry& b = other.entries[i];
    if (a.type != b.type) return false;
    if (!a.any_value && !b.any_value && a.letters != b.letters) return false;
  }
  return true;
}

namespace {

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
  return FromBlocks(CertificateBlocks(pem));
}

std::shared_ptr<TrustBundle> TrustBundle::FromBlocks(std::vector<std::string> ders) {
  std::shared_ptr<TrustBundle> bundle(new TrustBundle());
  bundle->blocks_.reserve(ders.size());
  bool any_certificate = false;
  for (std::string& der : ders) {
    Block& block = bundle->blocks_.emplace_back();
    block.der = std::move(der);
    std::string_view subject = SubjectDer(block.der);
    if (!subject.empty()) {
      block.subject_at = static_cast<size_t>(subject.data() - block.der.data());
      block.subject_size = subject.size();
      block.key = KeyOf(subject);
    }
    // The first certificate that decodes proves the bundle usable; one whose subject could not
    // be found is decoded now, as its first lookup would have to.
    if (!any_certificate || block.subject_size == 0) {
      any_certificate |= bundle->Decode(block) != nullptr;
    }
  }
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
  if (block.cert == nullptr) ERR_clear_error();
  return block.cert;
}

X509_name_st* TrustBundle::Subject(Block& block) {
  if (block.subject_decoded) return block.subject;
  block.subject_decoded = true;
  if (block.subject_size > 0) {
    block.subject =
        DecodeName(std::string_view(block.der).substr(block.subject_at, block.subject_size));
  }
  // Found in the DER but not decodable on its own, or not found: the certificate's own decoding
  // decides.
  if (block.subject == nullptr) {
    ERR_clear_error();
    if (X509* cert = Decode(block)) block.subject = X509_NAME_dup(X509_get_subject_name(cert));
  }
  return block.subject;
}

std::vector<x509_st*> TrustBundle::CertificatesFor(const X509_name_st* name) {
  std::vector<X509*> certs;
  const unsigned char* der = nullptr;
  size_t der_size = 0;
  NameKey key{true, {}};
  if (X509_NAME_get0_der(name, &der, &der_size) == 1) {
    key = KeyOf(std::string_view(reinterpret_cast<const char*>(der), der_size));
  }
  std::lock_guard lock(mutex_);
  for (Block& block : blocks_) {
    if (block.subject_size > 0 && !block.key.MayEqual(key)) continue;
    X509_NAME* subject = Subject(block);
    if (subject == nullptr || X509_NAME_cmp(subject, name) != 0) continue;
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
