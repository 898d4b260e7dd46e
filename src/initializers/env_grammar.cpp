#include "initializers/env_grammar.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/utf8.h"
#include "initializers/quoted_text.h"

namespace initializers {
namespace {

// The spaces that separate the parts of a statement; line feed is not one of them.
bool IsSpace(char32_t r) {
  return r == '\t' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 || r == 0xA0;
}

// Unicode White_Space, line feed included.
bool IsWhiteSpace(char32_t r) {
  return IsSpace(r) || r == '\n' || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Key bytes are read one at a time as ISO 8859-1 characters: letters (category L) and numbers
// (category N) of that range are allowed in names.
bool IsLatin1LetterOrNumber(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c == 0xAA || c == 0xB5 || c == 0xBA ||  // ª µ º
         c == 0xB2 || c == 0xB3 || c == 0xB9 ||  // ² ³ ¹
         (c >= 0xBC && c <= 0xBE) ||             // ¼ ½ ¾
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);  // À..ÿ without × and ÷
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Length of the prefix of `s` made of UTF-8 characters that satisfy `pred`. Invalid bytes decode
// as U+FFFD and so end the prefix.
template <typename Pred>
std::size_t PrefixLength(std::string_view s, Pred pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [rune, width] = base::DecodeUtf8(s.substr(i));
    if (!pred(rune)) break;
    i += width;
  }
  return i;
}

// The last UTF-8 character of non-empty `s` and its width; {U+FFFD, 1} when the tail is invalid.
std::pair<char32_t, std::size_t> DecodeLastUtf8(std::string_view s) {
  const std::size_t end = s.size();
  for (std::size_t width = 1; width <= 4 && width <= end; ++width) {
    if ((static_cast<unsigned char>(s[end - width]) & 0xC0) == 0x80) continue;
    auto [rune, decoded] = base::DecodeUtf8(s.substr(end - width));
    if (decoded == width) return {rune, width};
    break;
  }
  return {base::kRuneError, 1};
}

template <typename Pred>
std::string_view TrimRight(std::string_view s, Pred pred) {
  while (!s.empty()) {
    auto [rune, width] = DecodeLastUtf8(s);
    if (!pred(rune)) break;
    s.remove_suffix(width);
  }
  return s;
}

std::string FoldCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  base::Result<EnvMap> Run() {
    while (SkipToStatement()) {
      POSTS_TRY(Statement());
    }
    return std::move(defs_);
  }

 private:
  // Skips white space and comment lines; false when the input is used up.
  bool SkipToStatement() {
    for (;;) {
      rest_.remove_prefix(PrefixLength(rest_, IsWhiteSpace));
      if (rest_.empty()) return false;
      if (rest_.front() != '#') return true;
      std::size_t line_end = rest_.find('\n');
      if (line_end == std::string_view::npos) return false;
      rest_.remove_prefix(line_end + 1);
    }
  }

  base::Status Statement() {
    if (rest_.starts_with("export")) {
      std::string_view after = rest_.substr(6);
      if (IsSpace(base::DecodeUtf8(after).first)) {
        rest_ = after.substr(PrefixLength(after, IsSpace));
        if (rest_.empty()) return base::Fail("zero length string");
      }
    }

    // The key is scanned byte by byte; without any separator the whole text is the value of the
    // empty name.
    std::string_view key;
    std::string_view value_text = rest_;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      const auto c = static_cast<unsigned char>(rest_[i]);
      if (IsSpace(c) || c == '_' || c == '.' || IsLatin1LetterOrNumber(c)) continue;
      if (c == '=' || c == ':') {
        key = TrimRight(rest_.substr(0, i), IsWhiteSpace);
        value_text = rest_.substr(i + 1);
        break;
      }
      std::string character;
      base::AppendUtf8(character, c);
      return base::Fail(fmt::format("unexpected character {} in variable name near {}",
                                    Quoted(character), Quoted(rest_)));
    }
    rest_ = value_text.substr(PrefixLength(value_text, IsSpace));

    std::string value;
    if (!rest_.empty() && (rest_.front() == '"' || rest_.front() == '\'')) {
      POSTS_TRY_ASSIGN(value, QuotedValue());
    } else {
      POSTS_TRY_ASSIGN(value, UnquotedValue());
    }
    defs_.insert_or_assign(std::string(key), std::move(value));
    return {};
  }

  base::Result<std::string> QuotedValue() {
    const char quote = rest_.front();
    std::size_t close = rest_.find(quote, 1);
    while (close != std::string_view::npos && rest_[close - 1] == '\\') {
      close = rest_.find(quote, close + 1);
    }
    if (close == std::string_view::npos) {
      return base::Fail(
          fmt::format("unterminated quoted value {}", rest_.substr(0, rest_.find('\n'))));
    }
    std::string_view inner = rest_.substr(0, close);
    while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
    while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
    rest_.remove_prefix(close + 1);
    if (quote == '\'') return std::string(inner);
    return Expand(Unescape(inner));
  }

  base::Result<std::string> UnquotedValue() {
    std::size_t line_end = rest_.find_first_of("\n\r");
    if (line_end == std::string_view::npos) line_end = rest_.size();
    std::string text = base::ToValidUtf8(rest_.substr(0, line_end));
    rest_.remove_prefix(line_end);

    // The last "#" that follows a space starts an inline comment; one at the very start does not.
    for (std::size_t i = text.size(); i-- > 1;) {
      if (text[i] == '#' && IsSpace(DecodeLastUtf8(std::string_view(text).substr(0, i)).first)) {
        text.resize(i);
        break;
      }
    }
    std::string_view trimmed = TrimRight(text, IsSpace);
    trimmed.remove_prefix(PrefixLength(trimmed, IsSpace));
    return Expand(trimmed);
  }

  // Backslash escapes of double-quoted values: \n and \r stand for line feed and carriage return,
  // a backslash before "$" stays so that expansion sees the "$" as escaped, and any other escaped
  // character stands for itself. A backslash at the very end stays.
  static std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        out.push_back(text[i]);
        continue;
      }
      const char next = text[++i];
      if (next == 'n') {
        out.push_back('\n');
      } else if (next == 'r') {
        out.push_back('\r');
      } else if (next == '$') {
        out.append("\\$");
      } else {
        out.push_back(next);
      }
    }
    return out;
  }

  // Replaces each `\?$(?{?NAME?}?` (NAME of A-Z, 0-9, _), scanned left to right: an escaped "$" and
  // "$(" lose their first character and expand nothing; a name gives its earlier definition (empty
  // when undefined), whatever braces surround it; a "$" without a name stays as it is.
  base::Result<std::string> Expand(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t dollar = text.find('$', i);
      if (dollar == std::string_view::npos) break;
      // A backslash never ends a match, so one right before the "$" belongs to this one.
      const bool escaped = dollar > i && text[dollar - 1] == '\\';
      const std::size_t start = escaped ? dollar - 1 : dollar;
      std::size_t end = dollar + 1;
      const bool paren = end < text.size() && text[end] == '(';
      if (paren) ++end;
      if (end < text.size() && text[end] == '{') ++end;
      const std::size_t name_begin = end;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      const std::string_view name = text.substr(name_begin, end - name_begin);
      if (end < text.size() && text[end] == '}') ++end;

      out.append(text.substr(i, start - i));
      const std::string_view match = text.substr(start, end - start);
      if (escaped || paren) {
        out.append(match.substr(1));
      } else if (!name.empty()) {
        if (auto it = defs_.find(name); it != defs_.end()) {
          expanded_bytes_ += it->second.size();
          if (expanded_bytes_ > kMaxExpansionBytes) {
            return base::Fail(
                fmt::format("variable expansion exceeds {} bytes", kMaxExpansionBytes));
          }
          out.append(it->second);
        }
      } else {
        out.append(match);
      }
      i = end;
    }
    out.append(text.substr(i));
    return out;
  }

  std::string_view rest_;
  EnvMap defs_;
  std::size_t expanded_bytes_ = 0;
};

}  // namespace

base::Result<EnvMap> ParseEnvText(std::string_view text) {
  const std::string folded = FoldCrlf(text);
  return Parser(folded).Run();
}

}  // namespace initializers
