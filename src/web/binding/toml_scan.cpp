// Lexical passes over TOML text: strings and comments are skipped as the grammar delimits them,
// everything else is looked at one byte at a time.
#include "web/binding/toml_scan.h"

#include <vector>

namespace web::binding {
namespace {

// Moves `i` past the string that starts there (doc[i] is its quote). A single-line string left
// open ends before the line break, as the parser's error would.
void SkipString(std::string_view doc, size_t& i) {
  char quote = doc[i];
  bool multi = doc.substr(i, 3) == (quote == '"' ? "\"\"\"" : "'''");
  i += multi ? 3 : 1;
  while (i < doc.size()) {
    char c = doc[i];
    if (quote == '"' && c == '\\') {
      i += 2;
    } else if (!multi && c == '\n') {
      return;
    } else if (multi && doc.substr(i, 3) == (quote == '"' ? "\"\"\"" : "'''")) {
      i += 3;
      // Up to two quotes more belong to the string's content.
      for (int extra = 0; extra < 2 && i < doc.size() && doc[i] == quote; ++extra) ++i;
      return;
    } else if (!multi && c == quote) {
      ++i;
      return;
    } else {
      ++i;
    }
  }
  if (i > doc.size()) i = doc.size();
}

void SkipComment(std::string_view doc, size_t& i) {
  while (i < doc.size() && doc[i] != '\n') ++i;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

size_t TomlLimitOffset(std::string_view doc, size_t max_depth, size_t max_nodes) {
  // One open array or inline table: the tree depth of the container itself, and for inline
  // tables the key being read (its segments so far) or the value after its "=".
  struct Level {
    bool is_array;
    size_t depth;
    bool in_key = true;
    size_t key_segments = 1;
  };
  std::vector<Level> open;
  // The top level: the depth of the table the current header opened, and the statement's state.
  enum class Top { kStatementStart, kHeader, kKey, kValue } top = Top::kStatementStart;
  size_t table_depth = 0;
  size_t segments = 1;  // of the header or key being read at the top level
  bool array_header = false;
  size_t nodes = 0;

  // The depth a value at the current position gets.
  auto value_depth = [&] {
    if (open.empty()) return table_depth + segments;
    const Level& l = open.back();
    return l.is_array ? l.depth + 1 : l.depth + l.key_segments;
  };
  auto in_key = [&] {
    return open.empty() ? top == Top::kKey : !open.back().is_array && open.back().in_key;
  };

  for (size_t i = 0; i < doc.size();) {
    char c = doc[i];
    if (c == '#') {
      SkipComment(doc, i);
      continue;
    }
    if (open.empty() && top == Top::kStatementStart) {
      if (IsBlank(c) || c == '\n') {
        ++i;
        continue;
      }
      segments = 1;
      if (c == '[') {
        top = Top::kHeader;
        array_header = i + 1 < doc.size() && doc[i + 1] == '[';
        i += array_header ? 2 : 1;
      } else {
        top = Top::kKey;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      SkipString(doc, i);
      continue;
    }
    if (open.empty() && c == '\n') {
      top = Top::kStatementStart;
      ++i;
      continue;
    }
    if (open.empty() && top == Top::kHeader) {
      if (c == '.') {
        ++segments;
      } else if (c == ']') {
        table_depth = segments + (array_header ? 1 : 0);
        nodes += table_depth;
        if (table_depth > max_depth || nodes > max_nodes) return i;
        top = Top::kValue;  // the rest of the line holds nothing the parser builds
        if (array_header && i + 1 < doc.size() && doc[i + 1] == ']') ++i;
      }
      ++i;
      continue;
    }
    if (in_key()) {
      if (c == '.') {
        (open.empty() ? segments : open.back().key_segments) += 1;
      } else if (c == '=') {
        nodes += open.empty() ? segments : open.back().key_segments;
        if (value_depth() > max_depth || nodes > max_nodes) return i;
        if (open.empty()) {
          top = Top::kValue;
        } else {
          open.back().in_key = false;
        }
      } else if (c == '}' && !open.empty()) {
        open.pop_back();
      }
      ++i;
      continue;
    }
    // A value, or what follows one.
    if (c == '[' || c == '{') {
      size_t depth = value_depth();
      if (depth + 1 > max_depth || ++nodes > max_nodes) return i;
      open.push_back(Level{.is_array = c == '[', .depth = depth});
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      Level& l = open.back();
      if (l.is_array) {
        if (++nodes > max_nodes) return i;
      } else {
        l.in_key = true;
        l.key_segments = 1;
      }
    }
    ++i;
  }
  return std::string_view::npos;
}

size_t TomlStatementStart(std::string_view doc, size_t limit) {
  size_t last = 0;
  int depth = 0;
  for (size_t i = 0; i < doc.size() && i < limit;) {
    char c = doc[i];
    if (c == '"' || c == '\'') {
      SkipString(doc, i);
      continue;
    }
    if (c == '#') {
      SkipComment(doc, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == '\n' && depth == 0 && i + 1 < doc.size() && i + 1 <= limit) last = i + 1;
    ++i;
  }
  return last;
}

}  // namespace web::binding
