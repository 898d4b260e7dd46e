#include "base/json_pull.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "base/ascii.h"
#include "base/byte_scan.h"
#include "base/utf8.h"

namespace base {
namespace {

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

// The four hex digits at `s[at]`, which the scanner has checked.
unsigned Hex4(std::string_view s, std::size_t at) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i)
    value = value << 4 | static_cast<unsigned>(HexDigitValue(s[i]));
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view JsonTokenTypeName(JsonToken token) {
  switch (token) {
    case JsonToken::kNull:
      return "null";
    case JsonToken::kBool:
      return "bool";
    case JsonToken::kNumber:
      return "number";
    case JsonToken::kString:
    case JsonToken::kKey:
      return "string";
    case JsonToken::kBeginArray:
    case JsonToken::kEndArray:
      return "array";
    case JsonToken::kBeginObject:
    case JsonToken::kEndObject:
      return "object";
  }
  return "value";
}

void DecodeJsonString(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t run = pos;
    pos = SkipAsciiWithoutBackslash(raw.data(), pos, raw.size());
    while (pos < raw.size()) {
      unsigned char c = static_cast<unsigned char>(raw[pos]);
      if (c == '\\' || c >= 0x80) break;
      ++pos;
    }
    out.append(raw.substr(run, pos - run));
    if (pos >= raw.size()) return;
    if (static_cast<unsigned char>(raw[pos]) >= 0x80) {
      auto [rune, size] = DecodeUtf8(raw.substr(pos));
      if (rune == kRuneError && size == 1) {
        AppendUtf8(out, kRuneError);
      } else {
        out.append(raw.substr(pos, size));
      }
      pos += size;
      continue;
    }
    char e = raw[pos + 1];
    pos += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned hi = Hex4(raw, pos);
        pos += 4;
        char32_t rune = hi;
        if (hi >= 0xD800 && hi < 0xDC00) {
          // A high surrogate pairs only with an immediately following low surrogate escape.
          rune = kRuneError;
          if (pos + 6 <= raw.size() && raw[pos] == '\\' && raw[pos + 1] == 'u') {
            unsigned lo = Hex4(raw, pos + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              rune = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
              pos += 6;
            }
          }
        } else if (hi >= 0xDC00 && hi < 0xE000) {
          rune = kRuneError;
        }
        AppendUtf8(out, rune);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(e);
        break;
    }
  }
}

std::unexpected<Error> JsonPull::Eof() const {
  return Fail("unexpected end of JSON input", "SyntaxError");
}

std::unexpected<Error> JsonPull::Invalid(unsigned char c, std::string_view context) const {
  return Fail("invalid character " + QuoteChar(c) + " " + std::string(context), "SyntaxError");
}

void JsonPull::SkipSpace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

JsonToken JsonPull::Close(JsonToken end) {
  stack_.pop_back();
  AfterValue();
  return end;
}

Result<JsonToken> JsonPull::Next() {
  const bool object = expect_ == Expect::kFirstMember || expect_ == Expect::kNextMember;
  const JsonToken end = object ? JsonToken::kEndObject : JsonToken::kEndArray;
  switch (expect_) {
    case Expect::kValue:
      return Value();
    case Expect::kFirstItem:
    case Expect::kFirstMember:
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        return Close(end);
      }
      return object ? Key() : Value();
    case Expect::kNextItem:
    case Expect::kNextMember: {
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      char c = in_[pos_++];
      if (c == (object ? '}' : ']')) return Close(end);
      if (c != ',') {
        return Invalid(static_cast<unsigned char>(c),
                       object ? "after object key:value pair" : "after array element");
      }
      return object ? Key() : Value();
    }
  }
  return Eof();
}

Result<JsonToken> JsonPull::Key() {
  SkipSpace();
  if (pos_ >= in_.size()) return Eof();
  if (in_[pos_] != '"') {
    return Invalid(static_cast<unsigned char>(in_[pos_]),
                   "looking for beginning of object key string");
  }
  POSTS_TRY(ScanString());
  std::string_view key = raw_;
  SkipSpace();
  if (pos_ >= in_.size()) return Eof();
  if (in_[pos_] != ':') return Invalid(static_cast<unsigned char>(in_[pos_]), "after object key");
  ++pos_;
  raw_ = key;
  expect_ = Expect::kValue;
  return JsonToken::kKey;
}

Result<JsonToken> JsonPull::Value() {
  // The depth is checked before anything else about the value, even its presence.
  if (stack_.size() > kMaxJsonDepth) return Fail("exceeded max depth", "SyntaxError");
  SkipSpace();
  if (pos_ >= in_.size()) return Eof();
  unsigned char c = static_cast<unsigned char>(in_[pos_]);
  JsonToken token;
  switch (c) {
    case '{':
      ++pos_;
      stack_.push_back(true);
      expect_ = Expect::kFirstMember;
      return JsonToken::kBeginObject;
    case '[':
      ++pos_;
      stack_.push_back(false);
      expect_ = Expect::kFirstItem;
      return JsonToken::kBeginArray;
    case '"':
      POSTS_TRY(ScanString());
      token = JsonToken::kString;
      break;
    case 't':
      POSTS_TRY(ScanLiteral("true"));
      bool_ = true;
      token = JsonToken::kBool;
      break;
    case 'f':
      POSTS_TRY(ScanLiteral("false"));
      bool_ = false;
      token = JsonToken::kBool;
      break;
    case 'n':
      POSTS_TRY(ScanLiteral("null"));
      token = JsonToken::kNull;
      break;
    default:
      if (c != '-' && !IsDigit(static_cast<char>(c)))
        return Invalid(c, "looking for beginning of value");
      POSTS_TRY(ScanNumber());
      token = JsonToken::kNumber;
      break;
  }
  AfterValue();
  return token;
}

void JsonPull::AfterValue() {
  if (stack_.empty()) {
    done_ = true;
    return;
  }
  expect_ = stack_.back() ? Expect::kNextMember : Expect::kNextItem;
}

Status JsonPull::ScanLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= in_.size()) return Eof();
    unsigned char c = static_cast<unsigned char>(in_[pos_ + i]);
    if (c != static_cast<unsigned char>(word[i])) {
      return Invalid(c, "in literal " + std::string(word) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  pos_ += word.size();
  return {};
}

Status JsonPull::ScanNumber() {
  std::size_t start = pos_;
  auto digit = [&] { return pos_ < in_.size() && IsDigit(in_[pos_]); };
  if (in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size()) return Eof();
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return Invalid(static_cast<unsigned char>(in_[pos_]), "in numeric literal");
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= in_.size()) return Eof();
    if (!digit())
      return Invalid(static_cast<unsigned char>(in_[pos_]),
                     "after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size()) return Eof();
    if (!digit())
      return Invalid(static_cast<unsigned char>(in_[pos_]), "in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  raw_ = in_.substr(start, pos_ - start);
  return {};
}

Status JsonPull::ScanHex4() {
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) return Eof();
    if (HexDigitValue(in_[pos_]) < 0)
      return Invalid(static_cast<unsigned char>(in_[pos_]), "in \\u hexadecimal character escape");
    ++pos_;
  }
  return {};
}

// Checks a string from its opening quote, leaving its raw bytes in raw_. Every escape is checked
// in turn, so a surrogate pair needs no look-ahead here.
Status JsonPull::ScanString() {
  std::size_t start = ++pos_;
  while (true) {
    pos_ = SkipJsonStringBody(in_.data(), pos_, in_.size());
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return Eof();
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      raw_ = in_.substr(start, pos_ - start);
      ++pos_;
      return {};
    }
    if (c < 0x20) return Invalid(c, "in string literal");
    ++pos_;  // backslash
    if (pos_ >= in_.size()) return Eof();
    char e = in_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        POSTS_TRY(ScanHex4());
        break;
      default:
        return Invalid(static_cast<unsigned char>(e), "in string escape code");
    }
  }
}

Status JsonPull::SkipRest(JsonToken first) {
  if (first != JsonToken::kBeginArray && first != JsonToken::kBeginObject) return {};
  const std::size_t depth = stack_.size() - 1;
  while (stack_.size() > depth) POSTS_TRY(Next());
  return {};
}

Result<std::size_t> JsonPull::CountRest() const {
  JsonPull ahead = *this;
  const bool object = !stack_.empty() && stack_.back();
  std::size_t n = 0;
  while (true) {
    POSTS_TRY_ASSIGN(JsonToken token, ahead.Next());
    if (token == JsonToken::kEndArray || token == JsonToken::kEndObject) return n;
    ++n;
    if (object) {
      POSTS_TRY_ASSIGN(token, ahead.Next());
    }
    POSTS_TRY(ahead.SkipRest(token));
  }
}

Status JsonPull::Spend(std::size_t bytes) {
  if (bytes > budget_ - std::min(spent_, budget_)) {
    spent_ = budget_ + 1;
    return Fail("json: the maps and lists of the value would take more than " +
                    std::to_string(budget_ >> 20) + " MiB",
                "LimitError");
  }
  spent_ += bytes;
  return {};
}

Status JsonPull::SkipValue() {
  POSTS_TRY_ASSIGN(JsonToken first, Next());
  return SkipRest(first);
}

namespace {
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

int MatchField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldAscii(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

base::Result<bool> PullObject(JsonPull& r, JsonToken t, std::string_view where,
                              JsonMismatch& mismatch) {
  if (t == JsonToken::kBeginObject) return true;
  if (t == JsonToken::kNull) return false;
  if (!mismatch) mismatch = JsonTokenTypeError(t, r.raw(), where, "object");
  POSTS_TRY(r.SkipRest(t));
  return false;
}

Error JsonTokenTypeError(JsonToken token, std::string_view raw, std::string_view where,
                         std::string_view type) {
  std::string what(JsonTokenTypeName(token));
  if (token == JsonToken::kNumber) what += " " + std::string(raw);
  return Error("json: cannot unmarshal " + what + " into field " + std::string(where) +
                   " of type " + std::string(type),
               "UnmarshalTypeError");
}

namespace {
Status Mismatch(JsonPull& r, JsonToken t, std::string_view where, std::string_view type,
                JsonMismatch& mismatch) {
  if (!mismatch) mismatch = JsonTokenTypeError(t, r.raw(), where, type);
  return r.SkipRest(t);
}
}  // namespace

Status PullString(JsonPull& r, JsonToken t, std::string& out, std::string_view where,
                  JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) return {};
  if (t != JsonToken::kString) return Mismatch(r, t, where, "string", mismatch);
  r.DecodeString(out);
  return {};
}

Status PullBool(JsonPull& r, JsonToken t, bool& out, std::string_view where,
                JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) return {};
  if (t != JsonToken::kBool) return Mismatch(r, t, where, "bool", mismatch);
  out = r.boolean();
  return {};
}

Status PullInt64(JsonPull& r, JsonToken t, std::int64_t& out, std::string_view where,
                 JsonMismatch& mismatch) {
  if (t == JsonToken::kNull) return {};
  if (t != JsonToken::kNumber) return Mismatch(r, t, where, "int64", mismatch);
  std::string_view text = r.raw();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    if (!mismatch) mismatch = JsonTokenTypeError(t, text, where, "int64");
    return {};
  }
  out = value;
  return {};
}

namespace {
// Appends the members of an object to `out`; `read` reads one value.
template <typename V, typename Read>
Status PullMap(JsonPull& r, JsonToken t, std::vector<std::pair<std::string, V>>& out,
               std::string_view where, std::string_view type, JsonMismatch& mismatch, Read read) {
  if (t == JsonToken::kNull) return {};
  if (t != JsonToken::kBeginObject) return Mismatch(r, t, where, type, mismatch);
  const std::size_t before = out.size();
  POSTS_TRY_ASSIGN(std::size_t count, r.CountRest());
  POSTS_TRY(r.Spend(count * kJsonMapEntryCost));
  // Exactly what one occurrence of the map needs; geometric growth when the map's member repeats.
  if (before + count > out.capacity()) out.reserve(std::max(before + count, 2 * out.capacity()));
  while (true) {
    POSTS_TRY_ASSIGN(JsonToken key, r.Next());
    if (key == JsonToken::kEndObject) break;
    auto& entry = out.emplace_back();
    r.DecodeString(entry.first);
    POSTS_TRY_ASSIGN(JsonToken value, r.Next());
    POSTS_TRY(read(value, entry.second));
  }
  return {};
}
}  // namespace

Status PullStringMap(JsonPull& r, JsonToken t, JsonStringMap& out, std::string_view where,
                     JsonMismatch& mismatch) {
  return PullMap(r, t, out, where, "map[string]string", mismatch,
                 [&](JsonToken value, std::string& text) {
                   return PullString(r, value, text, where, mismatch);
                 });
}

Status PullStringListMap(JsonPull& r, JsonToken t, JsonStringListMap& out, std::string_view where,
                         JsonMismatch& mismatch) {
  return PullMap(r, t, out, where, "map[string][]string", mismatch,
                 [&](JsonToken value, std::vector<std::string>& list) -> Status {
                   if (value == JsonToken::kNull) return {};
                   if (value != JsonToken::kBeginArray)
                     return Mismatch(r, value, where, "[]string", mismatch);
                   POSTS_TRY_ASSIGN(std::size_t count, r.CountRest());
                   POSTS_TRY(r.Spend(count * sizeof(std::string)));
                   list.reserve(count);
                   while (true) {
                     POSTS_TRY_ASSIGN(JsonToken item, r.Next());
                     if (item == JsonToken::kEndArray) break;
                     POSTS_TRY(PullString(r, item, list.emplace_back(), where, mismatch));
                   }
                   return {};
                 });
}

Status PullRawMap(JsonPull& r, JsonToken t, JsonStringMap& out, std::string_view where,
                  JsonMismatch& mismatch) {
  return PullMap(r, t, out, where, "object", mismatch,
                 [&](JsonToken value, std::string& text) -> Status {
                   // The value's text runs from its first byte to where the reader stops.
                   std::size_t end_of_first = r.pos();
                   std::size_t start = end_of_first;
                   switch (value) {
                     case JsonToken::kString:
                       start = end_of_first - r.raw().size() - 2;
                       break;
                     case JsonToken::kNumber:
                       start = end_of_first - r.raw().size();
                       break;
                     case JsonToken::kBool:
                       start = end_of_first - (r.boolean() ? 4 : 5);
                       break;
                     case JsonToken::kNull:
                       start = end_of_first - 4;
                       break;
                     default:
                       start = end_of_first - 1;
                       break;
                   }
                   POSTS_TRY(r.SkipRest(value));
                   text.assign(r.input().substr(start, r.pos() - start));
                   return {};
                 });
}

template <typename V>
void KeepLastValues(std::vector<std::pair<std::string, V>>& entries) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Equal keys stay in document order: the index breaks ties (std::sort needs no buffer).
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = entries[a].first.compare(entries[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<bool> dropped(n, false);
  bool any = false;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && entries[order[b]].first == entries[order[a]].first) ++b;
    if (b - a > 1) {
      // The group is in document order: the first keeps its place, the last gives the value.
      entries[order[a]].second = std::move(entries[order[b - 1]].second);
      for (std::size_t k = a + 1; k < b; ++k) dropped[order[k]] = true;
      any = true;
    }
    a = b;
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    if (w != i) entries[w] = std::move(entries[i]);
    ++w;
  }
  entries.resize(w);
}

template void KeepLastValues(std::vector<std::pair<std::string, std::string>>&);
template void KeepLastValues(std::vector<std::pair<std::string, std::vector<std::string>>>&);

}  // namespace base
