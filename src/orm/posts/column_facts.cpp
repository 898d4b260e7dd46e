#include "orm/posts/column_facts.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/ascii.h"

namespace orm {
namespace {

// RE2's ASCII classes: \w and \s (which has no vertical tab).
bool IsWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The names that count as the same type as `name` (the name itself not included).
std::string_view AliasOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases = {{
      {"int2", "smallint"},
      {"int4", "integer"},
      {"int8", "bigint"},
      {"decimal", "numeric"},
  }};
  for (const auto& [a, b] : kAliases) {
    if (base::EqualsIgnoreCase(name, a)) return b;
    if (base::EqualsIgnoreCase(name, b)) return a;
  }
  return {};
}

bool AliasIsPrefix(std::string_view expected, std::string_view actual) {
  std::string_view alias = AliasOf(actual);
  return !alias.empty() && base::StartsWithIgnoreCase(expected, alias);
}

// One plain identifier ([A-Za-z_][A-Za-z0-9_$]*) or one double-quoted identifier whose quotes
// inside are doubled; neither may hold a single quote.
bool IsIdentifier(std::string_view part) {
  if (part.empty()) return false;
  if (part.front() == '"') {
    if (part.size() < 2 || part.back() != '"') return false;
    std::string_view inner = part.substr(1, part.size() - 2);
    if (inner.empty()) return false;
    for (size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '\'' || c == '\0') return false;
      if (c == '"') {
        if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
        ++i;
      }
    }
    return true;
  }
  if (!(IsWord(part.front()) && !(part.front() >= '0' && part.front() <= '9'))) return false;
  return std::all_of(part.begin(), part.end(), [](char c) { return IsWord(c) || c == '$'; });
}

// Splits at dots outside double quotes.
std::vector<std::string_view> SplitQualifiedName(std::string_view name) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"') quoted = !quoted;
    if (name[i] == '.' && !quoted) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

}  // namespace

ColumnFacts FactsFromRow(const ColumnRow& row) {
  ColumnFacts facts;
  facts.name = row.name;
  facts.nullable = row.nullable;
  facts.type_name = row.udt_name;
  if (row.type_length_bits.has_value() && *row.type_length_bits > 0) {
    facts.length = row.type_length_bits;
  } else {
    facts.length = row.character_maximum_length;
  }
  facts.decimal_size =
      row.datetime_precision.has_value() ? row.datetime_precision : row.numeric_precision;
  facts.scale = row.numeric_scale;
  facts.auto_increment = row.identity_increment.has_value() ||
                         (row.column_default.has_value() && IsSequenceDefault(*row.column_default));
  if (row.column_default.has_value() && !facts.auto_increment) {
    facts.default_value = StripTrailingCast(*row.column_default);
  }
  facts.comment = row.description;
  return facts;
}

// The pattern '?(.*)\b'?:+[\w\s]+$ has a rigid tail: a non-empty run of [\w\s] up to the end,
// right after a run of colons, optionally after a quote. Given that tail, the only position where
// the group can end (with the word boundary the pattern asks for) is fixed, and the leftmost
// match starts right after the last line feed before it, since "." does not cross line feeds.
std::string StripTrailingCast(std::string_view text) {
  const size_t n = text.size();
  size_t tail = n;  // start of the trailing [\w\s] run
  while (tail > 0 && (IsWord(text[tail - 1]) || IsSpace(text[tail - 1]))) --tail;
  size_t colons = tail;  // start of the colon run before it
  while (colons > 0 && text[colons - 1] == ':') --colons;
  if (tail == n || colons == tail) return std::string(text);

  // Where the group ends: before the colons after a word character, or before a quote that
  // follows a word character.
  size_t group_end;
  if (colons >= 1 && IsWord(text[colons - 1])) {
    group_end = colons;
  } else if (colons >= 2 && text[colons - 1] == '\'' && IsWord(text[colons - 2])) {
    group_end = colons - 1;
  } else {
    return std::string(text);
  }
  size_t line_feed = text.rfind('\n', group_end - 1);
  size_t start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  size_t group_start = start;
  if (start < group_end && text[start] == '\'') group_start = start + 1;

  std::string out(text.substr(0, start));
  out.append(text.substr(group_start, group_end - group_start));
  return out;
}

bool IsSequenceDefault(std::string_view column_default) {
  return column_default.starts_with("nextval('") && column_default.ends_with("seq'::regclass)");
}

std::optional<std::string> SequenceNameFromDefault(std::string_view column_default) {
  constexpr std::string_view kPrefix = "nextval('";
  constexpr std::string_view kSuffix = "'::regclass)";
  if (!column_default.starts_with(kPrefix)) return std::nullopt;
  column_default.remove_prefix(kPrefix.size());
  if (!column_default.ends_with(kSuffix)) return std::nullopt;
  column_default.remove_suffix(kSuffix.size());
  for (std::string_view part : SplitQualifiedName(column_default)) {
    if (!IsIdentifier(part)) return std::nullopt;
  }
  return std::string(column_default);
}

void MarkConstraints(std::vector<ColumnFacts>& columns,
                     const std::vector<std::string>& unique_constraint_names,
                     const std::vector<ConstraintRow>& rows) {
  std::map<std::string_view, int> unique_columns;
  for (const std::string& name : unique_constraint_names) ++unique_columns[name];
  for (const ConstraintRow& row : rows) {
    ColumnFacts* facts = FindColumn(columns, row.column_name);
    if (facts == nullptr) continue;
    if (row.constraint_type == "PRIMARY KEY") {
      facts->primary_key = true;
    } else if (row.constraint_type == "UNIQUE") {
      auto it = unique_columns.find(row.constraint_name);
      if (it != unique_columns.end() && it->second == 1) facts->unique = true;
    }
  }
}

void ApplyFullType(std::vector<ColumnFacts>& columns, std::string_view column_name,
                   std::string_view data_type) {
  ColumnFacts* facts = FindColumn(columns, column_name);
  if (facts == nullptr) return;
  facts->full_type = data_type;
  if (facts->type_name.starts_with('_')) facts->type_name = data_type;
}

ColumnFacts* FindColumn(std::vector<ColumnFacts>& columns, std::string_view name) {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [name](const ColumnFacts& c) { return c.name == name; });
  return it == columns.end() ? nullptr : &*it;
}

bool TypePrefixMatches(std::string_view expected, std::string_view actual) {
  return base::StartsWithIgnoreCase(expected, actual) || AliasIsPrefix(expected, actual);
}

bool ColumnDiffers(const ColumnFacts& facts, std::string_view expected) {
  if (!TypePrefixMatches(expected, facts.type_name)) return true;
  // Length and precision would be compared only for differing type names, and the fields
  // declare neither, so they never make a difference here.
  if (facts.unique) return true;
  if (facts.default_value.has_value()) return true;
  if (facts.comment.has_value() && !facts.comment->empty()) return true;
  return false;
}

bool NeedsTypeChange(const ColumnFacts& facts, std::string_view expected) {
  return !base::EqualsIgnoreCase(facts.type_name, expected) &&
         !AliasIsPrefix(expected, facts.type_name);
}

}  // namespace orm
