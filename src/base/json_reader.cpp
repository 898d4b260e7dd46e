#include "base/json_reader.h"

#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace base {

std::string_view JsonValue::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

namespace {
constexpr int kMaxDepth = 1000;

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
}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view in) : in_(in) {}

  Status ParseValue(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth", "SyntaxError");
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"':
        out.type_ = JsonValue::Type::kString;
        return ParseString(out.text_);
      case 't':
        return ParseLiteral(out, "true", JsonValue::Type::kBool, true);
      case 'f':
        return ParseLiteral(out, "false", JsonValue::Type::kBool, false);
      case 'n':
        return ParseLiteral(out, "null", JsonValue::Type::kNull, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Invalid(c, "looking for beginning of value");
    }
  }

  size_t pos() const { return pos_; }

 private:
  Status Eof() { return Fail("unexpected end of JSON input", "SyntaxError"); }
  Status Invalid(unsigned char c, std::string_view context) {
    return Fail("invalid character " + QuoteChar(c) + " " + std::string(context), "SyntaxError");
  }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Status ParseLiteral(JsonValue& out, std::string_view word, JsonValue::Type type, bool value) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= in_.size()) return Eof();
      unsigned char c = static_cast<unsigned char>(in_[pos_ + i]);
      if (c != static_cast<unsigned char>(word[i])) {
        return Invalid(c, "in literal " + std::string(word) + " (expecting " +
                              QuoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    pos_ += word.size();
    out.type_ = type;
    out.bool_ = value;
    return {};
  }

  Status ParseNumber(JsonValue& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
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
    out.type_ = JsonValue::Type::kNumber;
    out.text_.assign(in_.substr(start, pos_ - start));
    return {};
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads 4 hex digits after "\u" at pos_; -1 when malformed (error already chosen by caller).
  Status ReadHex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return Eof();
      int h = Hex(in_[pos_]);
      if (h < 0)
        return Invalid(static_cast<unsigned char>(in_[pos_]),
                       "in \\u hexadecimal character escape");
      value = value << 4 | static_cast<unsigned>(h);
      ++pos_;
    }
    return {};
  }

  Status ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      size_t run = pos_;
      while (pos_ < in_.size()) {
        unsigned char c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (pos_ >= in_.size()) return Eof();
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Invalid(c, "in string literal");
      if (c >= 0x80) {
        auto [rune, size] = DecodeUtf8(in_.substr(pos_));
        if (rune == kRuneError && size == 1) {
          AppendUtf8(out, kRuneError);
        } else {
          out.append(in_.substr(pos_, size));
        }
        pos_ += size;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return Eof();
      char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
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
          unsigned hi;
          TRY_STATUS(ReadHex4(hi));
          char32_t rune = hi;
          if (hi >= 0xD800 && hi < 0xDC00) {
            // A high surrogate pairs only with an immediately following low surrogate escape.
            unsigned lo = 0;
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              TRY_STATUS(ReadHex4(lo));
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                rune = kRuneError;
              }
            } else {
              rune = kRuneError;
            }
          } else if (hi >= 0xDC00 && hi < 0xE000) {
            rune = kRuneError;
          }
          AppendUtf8(out, rune);
          break;
        }
        default:
          return Invalid(static_cast<unsigned char>(e), "in string escape code");
      }
    }
  }

  Status ParseArray(JsonValue& out, int depth) {
    ++pos_;
    out.type_ = JsonValue::Type::kArray;
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    if (in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      out.items_.emplace_back();
      TRY_STATUS(ParseValue(out.items_.back(), depth + 1));
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      char c = in_[pos_++];
      if (c == ']') return {};
      if (c != ',') return Invalid(static_cast<unsigned char>(c), "after array element");
    }
  }

  Status ParseObject(JsonValue& out, int depth) {
    ++pos_;
    out.type_ = JsonValue::Type::kObject;
    SkipSpace();
    if (pos_ >= in_.size()) return Eof();
    if (in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] != '"') {
        return Invalid(static_cast<unsigned char>(in_[pos_]),
                       "looking for beginning of object key string");
      }
      out.members_.emplace_back();
      auto& member = out.members_.back();
      TRY_STATUS(ParseString(member.first));
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      if (in_[pos_] != ':')
        return Invalid(static_cast<unsigned char>(in_[pos_]), "after object key");
      ++pos_;
      TRY_STATUS(ParseValue(member.second, depth + 1));
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      char c = in_[pos_++];
      if (c == '}') return {};
      if (c != ',') return Invalid(static_cast<unsigned char>(c), "after object key:value pair");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

Result<JsonValue> ParseJson(std::string_view input, std::size_t* consumed) {
  JsonParser parser(input);
  JsonValue value;
  TRY_STATUS(parser.ParseValue(value, 0));
  if (consumed) *consumed = parser.pos();
  return value;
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

Error JsonTypeError(const JsonValue& v, std::string_view where, std::string_view type) {
  std::string what(v.TypeName());
  if (v.type() == JsonValue::Type::kNumber) what += " " + v.text();
  return Error("json: cannot unmarshal " + what + " into field " + std::string(where) +
                   " of type " + std::string(type),
               "UnmarshalTypeError");
}

Status ReadString(const JsonValue& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kString)
    return std::unexpected(JsonTypeError(v, where, "string"));
  out = v.text();
  return {};
}

Status ReadBool(const JsonValue& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kBool) return std::unexpected(JsonTypeError(v, where, "bool"));
  out = v.boolean();
  return {};
}

template <typename Int>
static Status ReadInt(const JsonValue& v, Int& out, std::string_view where, std::string_view name) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kNumber) return std::unexpected(JsonTypeError(v, where, name));
  const std::string& t = v.text();
  Int value{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::unexpected(JsonTypeError(v, where, name));
  }
  out = value;
  return {};
}

Status ReadInt64(const JsonValue& v, std::int64_t& out, std::string_view where) {
  return ReadInt(v, out, where, "int64");
}

Status ReadInt32(const JsonValue& v, std::int32_t& out, std::string_view where) {
  return ReadInt(v, out, where, "int32");
}

Status ReadStringMap(const JsonValue& v, std::vector<std::pair<std::string, std::string>>& out,
                     std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kObject) {
    return std::unexpected(JsonTypeError(v, where, "map[string]string"));
  }
  for (const auto& [key, value] : v.members()) {
    std::string text;
    TRY_STATUS(ReadString(value, text, where));
    // A repeated key keeps its first position and takes the last value.
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == key) {
        entry.second = std::move(text);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(key, std::move(text));
  }
  return {};
}

Status ReadStringListMap(const JsonValue& v,
                         std::vector<std::pair<std::string, std::vector<std::string>>>& out,
                         std::string_view where) {
  if (v.is_null()) return {};
  if (v.type() != JsonValue::Type::kObject) {
    return std::unexpected(JsonTypeError(v, where, "map[string][]string"));
  }
  for (const auto& [key, value] : v.members()) {
    std::vector<std::string> list;
    if (value.type() == JsonValue::Type::kArray) {
      list.reserve(value.items().size());
      for (const auto& item : value.items()) {
        std::string text;
        TRY_STATUS(ReadString(item, text, where));
        list.push_back(std::move(text));
      }
    } else if (!value.is_null()) {
      return std::unexpected(JsonTypeError(value, where, "[]string"));
    }
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == key) {
        entry.second = std::move(list);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(key, std::move(list));
  }
  return {};
}

}  // namespace base
