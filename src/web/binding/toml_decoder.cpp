// TOML bodies with toml++: top-level keys fill fields in the order they appear, stopping at the
// first error (syntax, a key defined twice, a value that is not a string) with the keys before it
// applied. toml++ parses a document as a whole, so when it fails the statements before the failing
// one are parsed again on their own to find what was bound by then.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web/binding/ascii.h"
#include "web/binding/decoder.h"

namespace web::binding {
namespace {

// Lower case as key matching needs it: ASCII letters, and U+0130 (capital I with dot), the one
// non-ASCII letter whose lower case is an ASCII letter of a field name.
std::string LowerKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {
      out.push_back('i');
      ++i;
    } else {
      out.push_back(AsciiLower(c));
    }
  }
  return out;
}

const BindField* MatchKey(std::string_view key, BindFields fields) {
  for (const BindField& f : fields) {
    if (f.name == key) return &f;
  }
  std::string lower = LowerKey(key);
  for (const BindField& f : fields) {
    if (LowerKey(f.name) == lower) return &f;
  }
  return nullptr;
}

// Offsets at which top-level statements (key/value pairs, table headers) begin: line starts
// outside strings and brackets. Exact for every well-formed prefix of a document.
std::vector<size_t> StatementStarts(std::string_view doc) {
  std::vector<size_t> starts{0};
  int depth = 0;
  size_t i = 0;
  auto skip_string = [&](char quote) {
    bool multi = doc.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < doc.size()) {
      char c = doc[i];
      if (quote == '"' && c == '\\') {
        i += 2;
      } else if (!multi && c == '\n') {
        return;  // unterminated: the line ends the statement
      } else if (multi && doc.substr(i, 3) == std::string(3, quote)) {
        i += 3;
        for (int extra = 0; extra < 2 && i < doc.size() && doc[i] == quote; ++extra) ++i;
        return;
      } else if (!multi && c == quote) {
        ++i;
        return;
      } else {
        ++i;
      }
    }
  };
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '"' || c == '\'') {
      skip_string(c);
      continue;
    }
    if (c == '#') {
      while (i < doc.size() && doc[i] != '\n') ++i;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == '\n' && depth == 0 && i + 1 < doc.size()) starts.push_back(i + 1);
    ++i;
  }
  return starts;
}

size_t LineStart(std::string_view doc, uint32_t line) {
  size_t pos = 0;
  for (uint32_t l = 1; l < line; ++l) {
    size_t lf = doc.find('\n', pos);
    if (lf == std::string_view::npos) return doc.size();
    pos = lf + 1;
  }
  return pos;
}

// Fills from the top-level keys of `table` in document order; stops at the first non-string.
base::Status Fill(const toml::table& table, BindFields fields) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  for (const auto& [key, node] : entries) {
    const BindField* field = MatchKey(key->str(), fields);
    if (field == nullptr) continue;
    const auto* text = node->as_string();
    if (text == nullptr) {
      return base::Fail("toml: the value of key " + std::string(key->str()) + " is not a string");
    }
    *field->value = text->get();
  }
  return {};
}

std::string ErrorText(const toml::parse_error& e) {
  return "toml: line " + std::to_string(e.source().begin.line) + ": " +
         std::string(e.description());
}

}  // namespace

base::Status DecodeToml(const base::HttpRequest& request, BindFields fields) {
  std::string_view doc = request.body;
  toml::parse_result parsed = toml::parse(doc);
  if (parsed) return Fill(parsed.table(), fields);

  std::string error = ErrorText(parsed.error());
  // Bind what the statements before the failing one hold. A prefix ending where a statement
  // starts parses on its own; should it not, give up on the partial binding after a few tries.
  std::vector<size_t> starts = StatementStarts(doc);
  size_t cut = doc.size() + 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t at = LineStart(doc, parsed.error().source().begin.line);
    auto it = std::upper_bound(starts.begin(), starts.end(), std::min(at, cut - 1));
    cut = *std::prev(it);
    parsed = toml::parse(doc.substr(0, cut));
    if (parsed) {
      TRY_STATUS(Fill(parsed.table(), fields));
      break;
    }
    if (cut == 0) break;
  }
  return base::Fail(std::move(error));
}

}  // namespace web::binding
