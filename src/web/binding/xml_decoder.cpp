// XML bodies with expat: the document's first element is the record; its child elements named
// "Title" and "Body" (any namespace prefix) fill the fields with their own character data. Only the
// five predefined entities and character references are resolved: entities a DTD declares count as
// undefined, external entities are never loaded, and the body must be UTF-8.
// The library is built with DTD support; this makes its DTD-only functions visible.
#define XML_DTD
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "web/binding/decoder.h"

namespace web::binding {
namespace {

constexpr int kMaxDepth = 10000;
constexpr int kChunk = 1 << 20;
// What the parser may hold at once: its buffer, the names it has met (it keeps every distinct
// element and attribute name for the whole parse) and the attributes of the current tag. A body
// that needs more fails like a malformed one.
constexpr size_t kParserBudget = 8 << 20;

// The parser's allocator takes no context, so the budget of the parse running on this thread is
// reached through this pointer, set only while DecodeXml runs.
thread_local size_t* budget_left = nullptr;

// Each block starts with its size, so that freeing it gives the budget back. A block is charged
// its header and the allocator's own bookkeeping too: the parser makes many small ones.
struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};
constexpr size_t kBlockCost = sizeof(BlockHeader) + 16;

void* BudgetMalloc(size_t size) {
  if (size > SIZE_MAX - kBlockCost || size + kBlockCost > *budget_left) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (block == nullptr) return nullptr;
  *budget_left -= size + kBlockCost;
  block->size = size;
  return block + 1;
}

void BudgetFree(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<BlockHeader*>(p) - 1;
  *budget_left += block->size + kBlockCost;
  std::free(block);
}

void* BudgetRealloc(void* p, size_t size) {
  if (p == nullptr) return BudgetMalloc(size);
  auto* block = static_cast<BlockHeader*>(p) - 1;
  size_t old = block->size;
  if (size > old && (size - old > *budget_left || size > SIZE_MAX - sizeof(BlockHeader)))
    return nullptr;
  auto* grown = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
  if (grown == nullptr) return nullptr;
  *budget_left = *budget_left + old - size;
  grown->size = size;
  return grown + 1;
}

constexpr XML_Memory_Handling_Suite kBudgetedMemory = {BudgetMalloc, BudgetRealloc, BudgetFree};

// Makes `budget` the budget of this thread's parses while it lives.
class BudgetScope {
 public:
  explicit BudgetScope(size_t& budget) : previous_(budget_left) { budget_left = &budget; }
  ~BudgetScope() { budget_left = previous_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  size_t* previous_;
};

// "x:Title" -> "Title". A name with more than one colon, or an empty side, stays whole.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string_view::npos) {
    return name;
  }
  return name.substr(colon + 1);
}

struct State {
  State(XML_Parser p, BindFields f) : parser(p), fields(f) {}

  XML_Parser parser;
  BindFields fields;
  int depth = 0;
  bool root_done = false;
  // The field being captured, and its text so far.
  const BindField* capturing = nullptr;
  std::string text;
  std::optional<std::string> error;

  void Stop(std::string message) {
    if (!error) error = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& s = *static_cast<State*>(data);
  if (++s.depth > kMaxDepth) return s.Stop("xml: exceeded max depth");
  if (s.depth != 2) return;
  std::string_view local = LocalName(name);
  for (const BindField& f : s.fields) {
    if (f.name == local) {
      s.capturing = &f;
      s.text.clear();
    }
  }
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  auto& s = *static_cast<State*>(data);
  if (s.depth == 2 && s.capturing != nullptr) {
    *s.capturing->value = std::move(s.text);
    s.text.clear();
    s.capturing = nullptr;
  }
  if (--s.depth == 0) {
    // Only the first element is read; whatever follows it is not parsed.
    s.root_done = true;
    XML_StopParser(s.parser, XML_FALSE);
  }
}

void OnText(void* data, const XML_Char* text, int len) {
  auto& s = *static_cast<State*>(data);
  if (s.depth == 2 && s.capturing != nullptr) s.text.append(text, static_cast<size_t>(len));
}

void OnXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int /*standalone*/) {
  auto& s = *static_cast<State*>(data);
  if (version != nullptr && std::string_view(version) != "1.0")
    return s.Stop("xml: unsupported version " + std::string(version) +
                  "; only version 1.0 is supported");
  if (encoding != nullptr && !base::EqualsIgnoreCase(encoding, "utf-8"))
    return s.Stop("xml: encoding " + std::string(encoding) + " declared but not supported");
}

// Reached for every entity reference expat does not expand itself: declared internal entities
// (expansion is switched off by the default handler) and entities an unread external DTD might
// define.
void OnSkippedEntity(void* data, const XML_Char* name, int is_parameter_entity) {
  if (is_parameter_entity) return;
  static_cast<State*>(data)->Stop("xml: invalid character entity &" + std::string(name) + ";");
}

void OnDefault(void*, const XML_Char*, int) {}

int OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                     const XML_Char*) {
  return XML_STATUS_ERROR;
}

}  // namespace

base::Status DecodeXml(const base::HttpRequest& request, BindFields fields) {
  // expat honours a UTF-16 byte-order mark even when told the input is UTF-8.
  if (request.body.starts_with("\xFE\xFF") || request.body.starts_with("\xFF\xFE"))
    return base::Fail("xml: the body is not UTF-8");
  // Declaring UTF-8 here makes expat ignore declarations of other encodings; OnXmlDecl refuses
  // them.
  size_t budget = kParserBudget;
  BudgetScope scope(budget);
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate_MM("UTF-8", &kBudgetedMemory, nullptr), &XML_ParserFree);
  if (!parser) return base::Fail("xml: out of memory");
  State state(parser.get(), fields);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetXmlDeclHandler(parser.get(), OnXmlDecl);
  XML_SetDefaultHandler(parser.get(), OnDefault);
  XML_SetSkippedEntityHandler(parser.get(), OnSkippedEntity);
  XML_SetExternalEntityRefHandler(parser.get(), OnExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Declared entities still expand inside attribute values; keep that expansion no larger than
  // the body itself.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), 1 << 20);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), 2.0f);

  std::string_view body = request.body;
  do {
    int n = static_cast<int>(std::min<size_t>(body.size(), kChunk));
    bool last = static_cast<size_t>(n) == body.size();
    XML_Status status = XML_Parse(parser.get(), body.data(), n, last);
    body.remove_prefix(static_cast<size_t>(n));
    if (state.error) return base::Fail(std::move(*state.error));
    if (state.root_done) return {};
    if (status != XML_STATUS_OK) {
      return base::Fail("xml: " + std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                        " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
  } while (!body.empty());
  // expat reports a body that ends before its first element closes from the final chunk, so this
  // is reached only if it did not.
  return base::Fail("xml: unexpected EOF");
}

}  // namespace web::binding
