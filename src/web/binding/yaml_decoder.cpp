// YAML bodies with libyaml's event parser: the first document must be a mapping (or null); its keys
// "title" and "body" fill the fields with scalars as written. The whole document is parsed before
// any field is filled.
// Nothing is built beyond what the fields need: the top-level entries are looked at as the events
// arrive, other keys are remembered by a hash only (to find a key given twice), and an alias is
// looked up, never expanded: it stands for its anchor's scalar text, or just for the kind of
// collection it names. So memory stays within a small multiple of the body, aliases included.
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/function_ref.h"
#include "web/binding/decoder.h"

namespace web::binding {
namespace {

// Collections open at once. libyaml's scanner does work in proportion to the flow nesting for
// every token (about a second per megabyte at 10,000 levels), so the limit is what bounds a body's
// parse time by its size: at 64 levels a 6 MB body takes about three times as long as a flat one.
constexpr size_t kMaxDepth = 64;
// Anchors kept at once (each holds its scalar's text); a body defining more fails.
constexpr size_t kMaxAnchors = 1 << 16;
// Distinct keys whose hash another key shares, compared by text in a second reading; more than
// this many fails the body (only keys chosen to collide get near it).
constexpr size_t kMaxSuspectKeys = 1 << 16;

enum class Kind { kNull, kScalar, kSequence, kMapping };

bool IsScalar(Kind kind) { return kind == Kind::kNull || kind == Kind::kScalar; }

// A key's hash, seeded once per process so that no body can choose keys that collide.
uint32_t KeyHash(std::string_view s) {
  static const uint64_t seed = [] {
    std::random_device random;
    return static_cast<uint64_t>(random()) << 32 | random();
  }();
  uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= s.size();
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

struct Anchored {
  Kind kind;
  std::string text;  // scalars: the text as written
  uint32_t hash;     // of `text`
};

// A node as the top level sees it. `text` lives until the callback returns.
struct NodeView {
  Kind kind;
  std::string_view text;               // scalars (null ones too): the text as written
  const Anchored* anchored = nullptr;  // set for an alias
  uint32_t Hash() const { return anchored != nullptr ? anchored->hash : KeyHash(text); }
};

// What the reader reports: the root's kind once the document is read, and for a root mapping each
// top-level key and value as it completes (a collection completes at its end).
struct TopLevel {
  base::FunctionRef<void(Kind)> root;
  base::FunctionRef<void(const NodeView&)> key;
  base::FunctionRef<void(const NodeView&)> value;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (parsed_) yaml_event_delete(&event_);
  }
  bool Parse(yaml_parser_t& parser) {
    parsed_ = yaml_parser_parse(&parser, &event_) != 0;
    return parsed_;
  }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
  bool parsed_ = false;
};

std::string_view AsView(const yaml_char_t* s, size_t n) {
  return {reinterpret_cast<const char*>(s), n};
}

NodeView ScalarView(const yaml_event_t& e) {
  std::string_view value = AsView(e.data.scalar.value, e.data.scalar.length);
  bool is_null;
  if (e.data.scalar.tag != nullptr) {
    is_null = std::string_view(reinterpret_cast<const char*>(e.data.scalar.tag)) == YAML_NULL_TAG;
  } else {
    is_null =
        e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
  }
  return NodeView{is_null ? Kind::kNull : Kind::kScalar, value};
}

// Reads events up to the end of the first document, reporting to `on`. Fails on a syntax error,
// an empty stream, an unknown anchor or a passed limit.
base::Status ReadFirstDocument(std::string_view body, const TopLevel& on) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return base::Fail("yaml: out of memory");
  struct Deleter {
    yaml_parser_t* p;
    ~Deleter() { yaml_parser_delete(p); }
  } deleter{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(body.data()),
                               body.size());

  // The open collections: whether each is a mapping and, if so, whether a key comes next.
  struct Frame {
    bool is_mapping;
    bool expecting_key = true;
  };
  std::vector<Frame> stack;
  std::unordered_map<std::string, Anchored> anchors;
  bool in_document = false;

  auto complete = [&](const NodeView& node) {
    if (stack.empty()) return on.root(node.kind);
    Frame& top = stack.back();
    if (!top.is_mapping) return;
    if (stack.size() == 1) (top.expecting_key ? on.key : on.value)(node);
    top.expecting_key = !top.expecting_key;
  };
  auto anchor = [&](const yaml_char_t* name, Kind kind, std::string_view text) -> base::Status {
    if (name == nullptr) return {};
    std::string key(reinterpret_cast<const char*>(name));
    auto it = anchors.find(key);
    if (it == anchors.end()) {
      if (anchors.size() >= kMaxAnchors) return base::Fail("yaml: too many anchors");
      it = anchors.emplace(std::move(key), Anchored{}).first;
    }
    it->second = Anchored{kind, std::string(text), KeyHash(text)};
    return {};
  };

  while (true) {
    Event event;
    if (!event.Parse(parser)) {
      return base::Fail("yaml: line " + std::to_string(parser.problem_mark.line + 1) + ": " +
                        (parser.problem != nullptr ? parser.problem : "parse error"));
    }
    const yaml_event_t& e = *event;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        if (!in_document) return base::Fail("EOF");
        return {};
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        return {};
      case YAML_SCALAR_EVENT: {
        NodeView node = ScalarView(e);
        POSTS_TRY(anchor(e.data.scalar.anchor, node.kind, node.text));
        complete(node);
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string_view name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors.find(std::string(name));
        if (it == anchors.end())
          return base::Fail("yaml: unknown anchor '" + std::string(name) + "' referenced");
        complete(NodeView{it->second.kind, it->second.text, &it->second});
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.size() >= kMaxDepth) return base::Fail("yaml: exceeded max depth");
        bool is_mapping = e.type == YAML_MAPPING_START_EVENT;
        POSTS_TRY(anchor(is_mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor,
                         is_mapping ? Kind::kMapping : Kind::kSequence, {}));
        stack.push_back(Frame{.is_mapping = is_mapping});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        bool is_mapping = stack.back().is_mapping;
        stack.pop_back();
        complete(NodeView{is_mapping ? Kind::kMapping : Kind::kSequence, {}});
        break;
      }
      default:
        break;
    }
  }
}

// Whether two of the keys whose hashes are in `suspects` (sorted) are equal, by a second reading
// that compares their texts.
base::Result<bool> RepeatsAmong(std::string_view body, const std::vector<uint32_t>& suspects) {
  std::set<std::string, std::less<>> texts;
  bool repeated = false;
  bool too_many = false;
  POSTS_TRY(ReadFirstDocument(body, TopLevel{
                                        .root = [](Kind) {},
                                        .key =
                                            [&](const NodeView& key) {
                                              if (repeated || too_many || !IsScalar(key.kind))
                                                return;
                                              if (!std::binary_search(suspects.begin(),
                                                                      suspects.end(), key.Hash()))
                                                return;
                                              if (texts.contains(key.text)) {
                                                repeated = true;
                                              } else if (texts.size() >= kMaxSuspectKeys) {
                                                too_many = true;
                                              } else {
                                                texts.emplace(key.text);
                                              }
                                            },
                                        .value = [](const NodeView&) {},
                                    }));
  if (too_many) return base::Fail("yaml: too many keys share a hash");
  return repeated;
}

}  // namespace

base::Status DecodeYaml(const base::HttpRequest& request, BindFields fields) {
  // Keys are the field names in lower case.
  std::vector<std::string> names;
  for (const BindField& f : fields) names.push_back(base::AsciiLower(f.name));

  Kind root = Kind::kNull;
  std::vector<std::optional<std::string>> values(fields.size());
  std::vector<bool> seen(fields.size());
  std::optional<std::string> first_error;
  auto fail = [&](std::string message) {
    if (!first_error) first_error = std::move(message);
  };
  // Hashes of the other scalar keys, to find a repeated one. A key takes at least two bytes.
  std::vector<uint32_t> other_keys;
  other_keys.reserve(request.body.size() / 2);
  // The field the current entry fills, kNoField for an entry that fills none.
  constexpr size_t kNoField = SIZE_MAX;
  size_t target = kNoField;

  POSTS_TRY(ReadFirstDocument(
      request.body, TopLevel{
                        .root = [&](Kind kind) { root = kind; },
                        .key =
                            [&](const NodeView& key) {
                              target = kNoField;
                              if (!IsScalar(key.kind)) return;
                              auto name = std::find(names.begin(), names.end(), key.text);
                              if (name == names.end()) {
                                if (!first_error) other_keys.push_back(key.Hash());
                                return;
                              }
                              size_t i = static_cast<size_t>(name - names.begin());
                              if (seen[i])
                                return fail("yaml: mapping key \"" + *name + "\" already defined");
                              seen[i] = true;
                              target = i;
                            },
                        .value =
                            [&](const NodeView& value) {
                              if (target == kNoField) return;
                              if (value.kind == Kind::kScalar) {
                                values[target].emplace(value.text);
                              } else if (!IsScalar(value.kind)) {
                                fail("yaml: cannot unmarshal a collection into field " +
                                     std::string(fields[target].name));
                              }
                            },
                    }));
  if (root == Kind::kNull) return {};
  if (root != Kind::kMapping)
    return base::Fail("yaml: cannot unmarshal a non-mapping document into the input record");

  if (!first_error) {
    std::sort(other_keys.begin(), other_keys.end());
    std::vector<uint32_t> suspects;
    for (size_t i = 1; i < other_keys.size(); ++i) {
      if (other_keys[i] == other_keys[i - 1] &&
          (suspects.empty() || suspects.back() != other_keys[i]))
        suspects.push_back(other_keys[i]);
    }
    other_keys = {};
    if (!suspects.empty()) {
      POSTS_TRY_ASSIGN(bool repeated, RepeatsAmong(request.body, suspects));
      if (repeated) fail("yaml: a mapping key is already defined");
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) *fields[i].value = std::move(*values[i]);
  }
  if (first_error) return base::Fail(std::move(*first_error));
  return {};
}

}  // namespace web::binding
