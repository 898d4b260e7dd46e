// Certificate blocks of PEM text: a strict reader for the common layout, OpenSSL's reader for the
// rest.
#include "pg/net/pem_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>
#include <memory>

namespace pg {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr size_t kLineChars = 64;
constexpr size_t kMaxTextLine = 200;

constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

// Appends the bytes of one base64 line of whole quanta; padding ("=" or "==") is allowed only
// where `last` says so, and must leave no stray bits. False when the line is not of that form.
bool DecodeLine(std::string_view line, bool last, std::string& out) {
  if (line.empty() || line.size() % 4 != 0) return false;
  size_t pad = 0;
  if (last) {
    while (pad < 2 && line[line.size() - 1 - pad] == '=') ++pad;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  const size_t full = line.size() / 4 - (pad > 0);
  size_t at = out.size();
  out.resize(at + full * 3 + (pad > 0 ? 3 - pad : 0));
  for (size_t q = 0; q < full; ++q, in += 4) {
    int a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
        d = kBase64Values[in[3]];
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[at++] = static_cast<char>(v >> 16);
    out[at++] = static_cast<char>(v >> 8);
    out[at++] = static_cast<char>(v);
  }
  if (pad > 0) {
    int a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    int c = pad == 1 ? kBase64Values[in[2]] : 0;
    if ((a | b | c) < 0) return false;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6);
    // Bits that padding drops must be zero, else readers may disagree on them.
    if ((v & (pad == 1 ? 0xffu : 0xffffu)) != 0) return false;
    out[at++] = static_cast<char>(v >> 16);
    if (pad == 1) out[at++] = static_cast<char>(v >> 8);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> CertificateBlocksStrict(std::string_view pem) {
  std::vector<std::string> blocks;
  if (!pem.empty() && pem.back() != '\n') return std::nullopt;
  std::string* block = nullptr;  // the block being read, if any
  bool block_ended = false;      // its last (short) line was seen
  while (!pem.empty()) {
    size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    pem.remove_prefix(nl + 1);
    if (block == nullptr) {
      if (line == kBegin) {
        block = &blocks.emplace_back();
        block->reserve(2048);  // most certificates fit
        block_ended = false;
        continue;
      }
      if (line.size() > kMaxTextLine || line.find("-----") != std::string_view::npos) {
        return std::nullopt;
      }
      continue;
    }
    if (line == kEnd) {
      if (block->empty()) return std::nullopt;
      block->shrink_to_fit();  // a bundle's blocks are kept for the life of the process
      block = nullptr;
      continue;
    }
    if (block_ended || line.size() > kLineChars) return std::nullopt;
    block_ended = line.size() < kLineChars || line.back() == '=';
    if (!DecodeLine(line, block_ended, *block)) return std::nullopt;
  }
  if (block != nullptr) return std::nullopt;
  return blocks;
}

namespace {

// The certificate blocks by OpenSSL's reader, up to its first failure; `only_certificates` tells
// whether every block was a certificate without headers and the reader stopped only for want of
// another block.
std::vector<std::string> ReadByOpenSsl(std::string_view pem, bool& only_certificates) {
  std::vector<std::string> blocks;
  only_certificates = false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return blocks;
  ERR_clear_error();
  bool other_blocks = false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      blocks.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    } else {
      other_blocks = true;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  unsigned long stop = ERR_peek_last_error();
  only_certificates = !other_blocks && ERR_GET_LIB(stop) == ERR_LIB_PEM &&
                      ERR_GET_REASON(stop) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return blocks;
}

}  // namespace

std::vector<std::string> CertificateBlocksByOpenSsl(std::string_view pem) {
  bool only_certificates = false;
  return ReadByOpenSsl(pem, only_certificates);
}

std::optional<std::vector<std::string>> OnlyCertificateBlocks(std::string_view pem) {
  if (auto blocks = CertificateBlocksStrict(pem)) return blocks;
  bool only_certificates = false;
  std::vector<std::string> blocks = ReadByOpenSsl(pem, only_certificates);
  if (!only_certificates) return std::nullopt;
  return blocks;
}

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  if (auto blocks = CertificateBlocksStrict(pem)) return std::move(*blocks);
  return CertificateBlocksByOpenSsl(pem);
}

}  // namespace pg
