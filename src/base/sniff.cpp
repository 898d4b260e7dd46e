// Content sniffing by the WHATWG MIME sniffing algorithm ("rules for identifying an unknown MIME
// type"), extended with the font, archive and media signatures browsers recognise.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace base {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }
unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

std::string_view SkipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// "<TAG" followed by a tag-terminating byte, letters compared ignoring case.
bool MatchHtml(std::string_view d, std::string_view tag) {
  d = SkipWhitespace(d);
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(d[i]);
    if (want >= 'A' && want <= 'Z') got = Upper(got);
    if (got != want) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(d[tag.size()]));
}

struct Masked {
  std::string_view mask, pattern, type;
  bool skip_ws;
};

bool MatchMasked(std::string_view d, const Masked& m) {
  if (m.skip_ws) d = SkipWhitespace(d);
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

const Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8"sv, true},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"sv,
     false},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv, false},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv, false},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv, false},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"sv, false},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"sv, false},
};

const Masked kAfterMp4[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"sv, false},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv,
     false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv,
     "application/x-rar-compressed"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"sv, false},
};

bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(d, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kMasked) {
    if (MatchMasked(d, m)) return m.type;
  }
  if (IsMp4(d)) return "video/mp4";
  for (const Masked& m : kAfterMp4) {
    if (MatchMasked(d, m)) return m.type;
  }
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (char c : d) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace base
