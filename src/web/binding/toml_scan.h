// Lexical passes over a TOML document that need no parse: what parsing it would build (so that a
// body too deep or too large for the parser is refused before the parser sees it), and where its
// top-level statements begin.
#pragma once

#include <cstddef>
#include <string_view>

namespace web::binding {

// Nesting the parser may build: tables, arrays and inline tables within each other, each segment
// of a dotted key or table header counting as a level. The parser recurses once per level.
inline constexpr size_t kTomlMaxDepth = 256;
// Keys, key segments, table headers and array elements: the nodes the parser builds, a few hundred
// bytes each, so the budget keeps a document's tree within about 8 MiB.
inline constexpr size_t kTomlMaxNodes = 32768;

// The offset at which `doc` passes `max_depth` or `max_nodes` by a conservative count, or npos
// when it stays within both. The count follows the grammar closely enough to be exact in depth
// for well-formed documents and never lower than what the parser builds from any prefix it
// accepts; nodes are counted by the separators and brackets that make them. O(size), no
// allocation beyond a stack of `max_depth` entries.
size_t TomlLimitOffset(std::string_view doc, size_t max_depth = kTomlMaxDepth,
                       size_t max_nodes = kTomlMaxNodes);

// The last offset at or before `limit` at which a top-level statement (key/value pair or table
// header) begins: 0, or a line start outside strings and brackets. Exact for every well-formed
// prefix of a document. O(limit), no allocation.
size_t TomlStatementStart(std::string_view doc, size_t limit);

}  // namespace web::binding
