// YAML bodies with libyaml's event parser: the first document must be a mapping (or null); its keys
// "title" and "body" fill the fields with scalars as written. The whole document is parsed before
// any field is filled. Aliases are looked up, never expanded: an alias stands for its anchor's
// scalar text, or just for the kind of collection it names.
#include <yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/binding/ascii.h"
#include "web/binding/decoder.h"

namespace web::binding {
namespace {

constexpr size_t kMaxDepth = 10000;

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;  // scalars (null ones too): the text as written
  bool IsScalar() const { return kind == Kind::kNull || kind == Kind::kScalar; }
};

// A collection being read. Only the entries of the document's top-level mapping are kept.
struct Frame {
  bool is_mapping = false;
  bool expecting_key = true;
  Node key;
};

struct Document {
  std::optional<Node> root;
  std::vector<std::pair<Node, Node>> entries;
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
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool parsed_ = false;
};

std::string_view AsView(const yaml_char_t* s, size_t n) {
  return {reinterpret_cast<const char*>(s), n};
}

Node ScalarNode(const yaml_event_t& e) {
  std::string_view value = AsView(e.data.scalar.value, e.data.scalar.length);
  bool is_null;
  if (e.data.scalar.tag != nullptr) {
    is_null = std::string_view(reinterpret_cast<const char*>(e.data.scalar.tag)) == YAML_NULL_TAG;
  } else {
    is_null =
        e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
  }
  return Node{is_null ? Node::Kind::kNull : Node::Kind::kScalar, std::string(value)};
}

std::optional<std::string> Anchor(const yaml_char_t* anchor) {
  if (anchor == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(anchor));
}

// Reads events up to the end of the first document.
base::Result<Document> ParseFirstDocument(std::string_view body) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return base::Fail("yaml: out of memory");
  struct Deleter {
    yaml_parser_t* p;
    ~Deleter() { yaml_parser_delete(p); }
  } deleter{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(body.data()),
                               body.size());

  Document doc;
  std::vector<Frame> stack;
  std::map<std::string, Node, std::less<>> anchors;
  bool in_document = false;

  auto complete = [&](Node node) {
    if (stack.empty()) {
      doc.root = std::move(node);
      return;
    }
    Frame& top = stack.back();
    if (!top.is_mapping) return;
    if (top.expecting_key) {
      if (stack.size() == 1) top.key = std::move(node);
    } else if (stack.size() == 1) {
      doc.entries.emplace_back(std::move(top.key), std::move(node));
    }
    top.expecting_key = !top.expecting_key;
  };

  while (true) {
    Event event;
    if (!event.Parse(parser)) {
      return base::Fail("yaml: line " + std::to_string(parser.problem_mark.line + 1) + ": " +
                        (parser.problem != nullptr ? parser.problem : "parse error"));
    }
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
        if (!in_document) return base::Fail("EOF");
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_SCALAR_EVENT: {
        Node node = ScalarNode(*event.operator->());
        if (auto a = Anchor(event->data.scalar.anchor)) anchors[*a] = node;
        complete(std::move(node));
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string_view name(reinterpret_cast<const char*>(event->data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end())
          return base::Fail("yaml: unknown anchor '" + std::string(name) + "' referenced");
        complete(it->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.size() >= kMaxDepth) return base::Fail("yaml: exceeded max depth");
        bool is_mapping = event->type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor =
            is_mapping ? event->data.mapping_start.anchor : event->data.sequence_start.anchor;
        if (auto a = Anchor(anchor))
          anchors[*a] = Node{is_mapping ? Node::Kind::kMapping : Node::Kind::kSequence, {}};
        stack.push_back(Frame{.is_mapping = is_mapping, .expecting_key = true, .key = {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        bool is_mapping = stack.back().is_mapping;
        stack.pop_back();
        complete(Node{is_mapping ? Node::Kind::kMapping : Node::Kind::kSequence, {}});
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

base::Status DecodeYaml(const base::HttpRequest& request, BindFields fields) {
  TRY_ASSIGN(Document doc, ParseFirstDocument(request.body));
  if (!doc.root || doc.root->kind == Node::Kind::kNull) return {};
  if (doc.root->kind != Node::Kind::kMapping)
    return base::Fail("yaml: cannot unmarshal a non-mapping document into the input record");

  // Keys are the field names in lower case.
  std::vector<std::string> keys;
  for (const BindField& f : fields) keys.push_back(AsciiLower(f.name));

  std::optional<base::Error> first_error;
  auto fail = [&](std::string message) {
    if (!first_error) first_error.emplace(std::move(message));
  };
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : doc.entries) {
    if (!key.IsScalar()) continue;
    if (!seen.insert(key.text).second) {
      fail("yaml: mapping key \"" + key.text + "\" already defined");
      continue;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key.text != keys[i]) continue;
      if (value.kind == Node::Kind::kScalar) {
        *fields[i].value = value.text;
      } else if (!value.IsScalar()) {
        fail("yaml: cannot unmarshal a collection into field " + std::string(fields[i].name));
      }
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace web::binding
