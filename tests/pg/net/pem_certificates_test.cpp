// Certificate blocks of PEM text: the strict reader must give exactly what OpenSSL's PEM reader
// gives whenever it accepts a text, and hand every other layout to OpenSSL's reader; a text of
// only certificate blocks is told apart from one with other blocks or malformed PEM.
#include "pg/net/pem_certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pg {
namespace {

// A PEM block as OpenSSL writes it (64 columns), of `size` bytes that need not be a certificate:
// the PEM layer does not look inside.
std::string Block(size_t size, const char* type = "CERTIFICATE", unsigned char seed = 7) {
  std::string der(size, '\0');
  for (size_t i = 0; i < size; ++i) der[i] = static_cast<char>(seed + i * 31);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The block with its base64 in lines of `columns` characters.
std::string Rewrap(const std::string& block, size_t columns) {
  size_t first = block.find('\n') + 1, last = block.rfind("-----END");
  std::string base64 = Replace(block.substr(first, last - first), "\n", "");
  std::string out = block.substr(0, first);
  for (size_t at = 0; at < base64.size(); at += columns) out += base64.substr(at, columns) + "\n";
  return out + block.substr(last);
}

TEST(PemCertificates, StrictReaderAgreesWithOpenSsl) {
  const std::string a = Block(1), b = Block(2, "CERTIFICATE", 9), c = Block(48 * 3),
                    d = Block(700, "CERTIFICATE", 3);
  const std::string body_of_a = a.substr(a.find('\n') + 1, a.rfind("-----END") - a.find('\n') - 1);
  struct Case {
    std::string name;
    std::string pem;
    bool strict;  // the strict reader accepts it
    size_t blocks;
    std::optional<bool> only_certificates;  // well-formed and nothing but certificates
  };
  const std::vector<Case> cases = {
      {"empty", "", true, 0, true},
      {"text only", "# a comment\n\nanother line\n", true, 0, true},
      {"padding of two, of one, none, several lines", a + b + c + d, true, 4, true},
      {"comments and blank lines between blocks", "# Issuer: x\n\n" + a + "\n# next\n" + d, true, 2,
       true},
      {"other block types are skipped", a + Block(40, "X509 CRL") + b, false, 2, false},
      {"trusted certificates are not plain ones", Block(40, "TRUSTED CERTIFICATE") + a, false, 1,
       false},
      {"a block with headers is skipped",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" +
           body_of_a + "-----END CERTIFICATE-----\n" + b,
       false, 1, false},
      {"CRLF line ends", Replace(a + d, "\n", "\r\n"), false, 2, true},
      {"no final line feed", a + d.substr(0, d.size() - 1), false, 2, true},
      {"76-column lines", a + Rewrap(d, 76), false, 2, true},
      {"a block on one line", a + Replace(d, "\n", "") + "\n", false, static_cast<size_t>(-1), {}},
      {"malformed base64 ends the bundle", a + Replace(d, "A", "!") + b, false, 1, false},
      {"a block without its end line", a + "-----BEGIN CERTIFICATE-----\n" + body_of_a, false, 1,
       false},
      {"dashes in the text between blocks", "----- not a block -----\n" + a, false, 1, true},
      {"stray bits under the padding",
       "-----BEGIN CERTIFICATE-----\nQR==\n-----END CERTIFICATE-----\n" + a,
       false,
       static_cast<size_t>(-1),
       {}},
      {"an empty block",
       "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + a,
       false,
       static_cast<size_t>(-1),
       {}},
      {"a long line of text", std::string(300, 'x') + "\n" + a, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = CertificateBlocksByOpenSsl(c.pem);
    if (c.blocks != static_cast<size_t>(-1)) {
      EXPECT_EQ(expected.size(), c.blocks);
    }
    auto strict = CertificateBlocksStrict(c.pem);
    EXPECT_EQ(strict.has_value(), c.strict);
    if (strict) {
      EXPECT_EQ(*strict, expected);
    }
    EXPECT_EQ(CertificateBlocks(c.pem), expected);
    // What the system's root files are served from: all or nothing.
    auto only = OnlyCertificateBlocks(c.pem);
    if (c.only_certificates) {
      EXPECT_EQ(only.has_value(), *c.only_certificates);
    }
    if (only) {
      EXPECT_EQ(*only, expected);
    }
  }
}

}  // namespace
}  // namespace pg
