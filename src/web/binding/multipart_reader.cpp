// A multipart reader over a body held in memory. Delimiter lines are "--boundary" followed by
// optional spaces or tabs and the line break; the closing one has "--" after the boundary. Line
// breaks are CRLF, or LF when the first delimiter line ends with LF alone.
#include "web/binding/multipart_reader.h"

#include <optional>

#include "base/ascii.h"
#include "base/http.h"
#include "web/binding/media_type.h"

namespace web::binding {
namespace {

std::string_view SkipLwsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Quoted-printable (RFC 2045 section 6.7). Trailing white space of a line is dropped, "=" at a
// line's end joins it to the next; an "=" not followed by two hex digits stays literal only at the
// end of a line. Bytes of 0x80 and above are accepted as they are.
base::Result<std::string> DecodeQuotedPrintable(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view whole = data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1);
    data.remove_prefix(whole.size());
    std::string_view line = whole;
    while (!line.empty() && std::string_view(" \t\r\n").find(line.back()) != std::string_view::npos)
      line.remove_suffix(1);
    std::string_view line_break;
    if (!line.empty() && line.back() == '=') {
      std::string_view stripped = whole.substr(line.size());
      line.remove_suffix(1);
      bool at_end = stripped.empty() && data.empty() && !line.empty();
      if (!stripped.starts_with("\n") && !stripped.starts_with("\r\n") && !at_end)
        return base::Fail("quotedprintable: invalid bytes after =");
    } else if (whole.ends_with("\r\n")) {
      line_break = "\r\n";
    } else if (whole.ends_with("\n")) {
      line_break = "\n";
    }
    for (size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      if (c == '=') {
        int hi = i + 1 < line.size() ? base::HexDigitValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? base::HexDigitValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(hi << 4 | lo));
          i += 2;
          continue;
        }
        if (line.size() - i - 1 >= 2) return base::Fail("quotedprintable: invalid hex byte");
      } else if (c != '\t' && c != '\r' && c != '\n' && c < 0x80 && (c < ' ' || c > '~')) {
        return base::Fail("quotedprintable: invalid unescaped byte in body");
      }
      out.push_back(static_cast<char>(c));
    }
    out.append(line_break);
  }
  return out;
}

class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body),
        dash_boundary_("--" + std::string(boundary)),
        nl_dash_boundary_("\r\n" + dash_boundary_) {}

  base::Result<std::vector<FormPart>> Read(base::FunctionRef<bool(std::string_view)> keep);

 private:
  std::string_view NewLine() const { return lf_only_ ? "\n" : "\r\n"; }
  std::string_view NlDashBoundary() const {
    return std::string_view(nl_dash_boundary_).substr(lf_only_ ? 1 : 0);
  }
  std::string_view NextLine() const {
    size_t lf = body_.find('\n', pos_);
    return body_.substr(pos_,
                        lf == std::string_view::npos ? std::string_view::npos : lf + 1 - pos_);
  }
  bool IsDelimiterLine(std::string_view line);
  bool IsClosingLine(std::string_view line) const;
  // Moves to the start of the next part's headers; false at the closing delimiter.
  base::Result<bool> NextPart();
  base::Status ReadHeaders(std::string& disposition, std::string& transfer_encoding);
  // The part's content up to the delimiter that ends it.
  base::Result<std::string_view> PartContent();

  std::string_view body_;
  size_t pos_ = 0;
  std::string dash_boundary_;
  std::string nl_dash_boundary_;
  bool lf_only_ = false;
  size_t parts_read_ = 0;
  size_t header_lines_ = 0;
};

bool Reader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size()));
  if (parts_read_ == 0 && rest == "\n") lf_only_ = true;
  return rest == NewLine();
}

bool Reader::IsClosingLine(std::string_view line) const {
  if (!line.starts_with(dash_boundary_) || !line.substr(dash_boundary_.size()).starts_with("--"))
    return false;
  std::string_view rest = SkipLwsp(line.substr(dash_boundary_.size() + 2));
  return rest.empty() || rest == NewLine();
}

base::Result<bool> Reader::NextPart() {
  bool expect_new_part = false;
  while (true) {
    std::string_view line = NextLine();
    bool at_end = !line.ends_with('\n');
    if (at_end && IsClosingLine(line)) return false;
    if (at_end) return base::Fail("multipart: NextPart: EOF");
    pos_ += line.size();
    if (IsDelimiterLine(line)) return true;
    if (IsClosingLine(line)) return false;
    if (expect_new_part) return base::Fail("multipart: expecting a new Part");
    if (parts_read_ == 0) continue;  // preamble
    if (line == NewLine()) {
      expect_new_part = true;
      continue;
    }
    return base::Fail("multipart: unexpected line in Next()");
  }
}

base::Status Reader::ReadHeaders(std::string& disposition, std::string& transfer_encoding) {
  std::string* last_value = nullptr;
  bool first = true;
  while (true) {
    std::string_view line = NextLine();
    if (!line.ends_with('\n')) return base::Fail("multipart: unexpected EOF in part headers");
    pos_ += line.size();
    line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    if (line.empty()) return {};
    if (++header_lines_ > kMaxFormHeaderLines) return base::Fail("multipart: message too large");
    if (line.front() == ' ' || line.front() == '\t') {
      if (first) return base::Fail("malformed MIME header initial line");
      // A folded line continues the previous value.
      std::string_view more = SkipLwsp(line);
      while (!more.empty() && (more.back() == ' ' || more.back() == '\t')) more.remove_suffix(1);
      if (last_value != nullptr) {
        last_value->push_back(' ');
        last_value->append(more);
      }
      continue;
    }
    first = false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail("malformed MIME header line");
    std::string_view key = line.substr(0, colon);
    if (!base::IsHttpToken(key)) return base::Fail("malformed MIME header: invalid field name");
    std::string_view value = SkipLwsp(line.substr(colon + 1));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    last_value = nullptr;
    // Only the first value of each header matters.
    if (base::EqualsIgnoreCase(key, "Content-Disposition") && disposition.empty()) {
      disposition = value;
      last_value = &disposition;
    } else if (base::EqualsIgnoreCase(key, "Content-Transfer-Encoding") &&
               transfer_encoding.empty()) {
      transfer_encoding = value;
      last_value = &transfer_encoding;
    }
  }
}

base::Result<std::string_view> Reader::PartContent() {
  // A delimiter counts only when followed by white space, a line break, "--" or the body's end.
  auto is_delimiter_end = [&](size_t after) {
    if (after == body_.size()) return true;
    char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  };
  size_t start = pos_;
  // An empty part may meet its delimiter with no line break before it.
  if (body_.substr(start).starts_with(dash_boundary_) &&
      is_delimiter_end(start + dash_boundary_.size())) {
    return body_.substr(start, 0);
  }
  std::string_view delimiter = NlDashBoundary();
  for (size_t at = body_.find(delimiter, start); at != std::string_view::npos;
       at = body_.find(delimiter, at + 1)) {
    if (is_delimiter_end(at + delimiter.size())) {
      pos_ = at;
      return body_.substr(start, at - start);
    }
  }
  return base::Fail("multipart: unexpected EOF in part");
}

base::Result<std::vector<FormPart>> Reader::Read(base::FunctionRef<bool(std::string_view)> keep) {
  std::vector<FormPart> parts;
  size_t value_bytes = 0;
  while (true) {
    POSTS_TRY_ASSIGN(bool more, NextPart());
    if (!more) return parts;
    if (++parts_read_ > kMaxFormParts) return base::Fail("multipart: message too large");
    std::string disposition, transfer_encoding;
    POSTS_TRY(ReadHeaders(disposition, transfer_encoding));
    POSTS_TRY_ASSIGN(std::string_view raw, PartContent());

    std::optional<std::string> decoded;
    if (base::EqualsIgnoreCase(transfer_encoding, "quoted-printable")) {
      POSTS_TRY_ASSIGN(decoded, DecodeQuotedPrintable(raw));
      raw = *decoded;
    }
    auto media = ParseMediaType(disposition);
    if (!media || media->type != "form-data") continue;
    const std::string* name = media->Param("name");
    if (name == nullptr || name->empty()) continue;
    const std::string* filename = media->Param("filename");
    FormPart part{*name, filename != nullptr && !filename->empty(), false, {}};
    if (!part.is_file) {
      if (raw.size() > kMaxFormValueBytes - value_bytes)
        return base::Fail("multipart: message too large");
      value_bytes += raw.size();
      if (keep(part.name)) {
        part.kept = true;
        part.value = decoded ? std::move(*decoded) : std::string(raw);
      }
    }
    parts.push_back(std::move(part));
  }
}

}  // namespace

base::Result<std::vector<FormPart>> ReadMultipartForm(
    std::string_view body, std::string_view boundary,
    base::FunctionRef<bool(std::string_view name)> keep) {
  return Reader(body, boundary).Read(keep);
}

}  // namespace web::binding
