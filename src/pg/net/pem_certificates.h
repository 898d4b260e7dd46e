// The certificate blocks of a PEM text, as OpenSSL's PEM reader yields them, with a fast path for
// the layout every tool writes (a bundle of a hundred certificates costs OpenSSL's reader over a
// millisecond at cold start).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// The DER of every "CERTIFICATE" block without headers, in order, up to the first malformed PEM
// block (later blocks are ignored): exactly what a loop over OpenSSL's PEM_read_bio gives.
std::vector<std::string> CertificateBlocks(std::string_view pem);

// The DER of every block when `pem` is well-formed PEM all of whose blocks are "CERTIFICATE"
// blocks without headers (with any text around them), as the system's root files are. nullopt
// for anything else: a malformed block, or a block of another kind (a CRL, a key, a "TRUSTED
// CERTIFICATE", one with headers), which only OpenSSL's own file loading reads as it means to.
std::optional<std::vector<std::string>> OnlyCertificateBlocks(std::string_view pem);

// The two ways behind CertificateBlocks, for tests. The fast one reads only a strict layout:
// lines ending in "\n"; text between blocks with no line longer than 200 bytes and none holding
// "-----"; blocks that begin and end with exact "CERTIFICATE" lines and hold only base64 lines of
// 64 characters (the last one shorter, a multiple of 4, with canonical padding). Anything else
// gives nullopt, and the caller uses OpenSSL's reader.
std::optional<std::vector<std::string>> CertificateBlocksStrict(std::string_view pem);
std::vector<std::string> CertificateBlocksByOpenSsl(std::string_view pem);

}  // namespace pg
