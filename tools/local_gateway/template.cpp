/*
 * Reads a SAM template's YAML into a small Node tree with libyaml and takes the function's
 * settings from it. Events wraps the libyaml parser and owns the one current event. Build turns
 * events into nodes recursively, and ParseYaml accepts exactly one document. Resolver reduces a
 * node to a string, following !Ref and !Sub only as far as parameter Defaults reach, and
 * ParseTemplate records in notes each value it cannot reduce. LoadTemplate reads at most
 * kMaxTemplateBytes from a file before passing the text to ParseTemplate.
 */
#include "local_gateway/template.h"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace local_gateway {
namespace {

// Nesting deeper than this is refused: no template needs it, and it bounds the recursion below.
constexpr int kMaxDepth = 64;

// Only the fields of its kind are filled in; an alias node carries nothing at all.
struct Node {
  enum class Kind { kScalar, kMap, kSeq, kAlias };
  Kind kind = Kind::kScalar;
  std::string tag;   // "!Ref", "!Sub", ... or empty
  std::string text;  // scalars
  bool plain = false;
  // A key that is not a scalar is stored as "", so Get never matches it; duplicate keys are all
  // kept, and Get finds the first.
  std::vector<std::pair<std::string, Node>> members;  // maps (keys as text)
  std::vector<Node> items;                            // sequences
};

// Owns the parser and at most one event: each Next frees the previous event, so a pointer it
// returns is valid only until the next call or the destruction of Events.
class Events {
 public:
  explicit Events(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml reads the string in place, so `text` must outlive this object.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Events() {
    // `has_` keeps the destructor and Next from deleting an event that was never parsed or was
    // already freed.
    if (has_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  base::Result<const yaml_event_t*> Next() {
    if (has_) yaml_event_delete(&event_);
    has_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      // problem_mark.line counts from zero, hence the +1.
      return base::Fail(fmt::format("not YAML: {} at line {}",
                                    parser_.problem != nullptr ? parser_.problem : "syntax error",
                                    parser_.problem_mark.line + 1));
    }
    has_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_ = false;
};

std::string TagOf(const yaml_char_t* tag) {
  return tag != nullptr ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
}

// Builds the node that starts with `first` (already read).
base::Result<Node> Build(Events& events, const yaml_event_t* first, int depth) {
  // The root is at depth 0 and each child one deeper, so depths 0 to 64 (65 levels) are accepted.
  if (depth > kMaxDepth) return base::Fail("nested too deeply");
  Node node;
  switch (first->type) {
    case YAML_SCALAR_EVENT:
      // The tag must be copied before the loop below calls Next, which frees `first`.
      node.tag = TagOf(first->data.scalar.tag);
      node.text.assign(reinterpret_cast<const char*>(first->data.scalar.value),
                       first->data.scalar.length);
      node.plain = first->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      return node;
    case YAML_ALIAS_EVENT:
      // Having no tag and no text, an alias later resolves as "not a single value".
      node.kind = Node::Kind::kAlias;  // never expanded: aliases could multiply the input
      return node;
    case YAML_SEQUENCE_START_EVENT: {
      node.kind = Node::Kind::kSeq;
      node.tag = TagOf(first->data.sequence_start.tag);
      for (;;) {
        POSTS_TRY_ASSIGN(const yaml_event_t* e, events.Next());
        if (e->type == YAML_SEQUENCE_END_EVENT) return node;
        POSTS_TRY_ASSIGN(Node item, Build(events, e, depth + 1));
        node.items.push_back(std::move(item));
      }
    }
    case YAML_MAPPING_START_EVENT: {
      node.kind = Node::Kind::kMap;
      node.tag = TagOf(first->data.mapping_start.tag);
      for (;;) {
        POSTS_TRY_ASSIGN(const yaml_event_t* e, events.Next());
        if (e->type == YAML_MAPPING_END_EVENT) return node;
        POSTS_TRY_ASSIGN(Node key, Build(events, e, depth + 1));
        POSTS_TRY_ASSIGN(const yaml_event_t* v, events.Next());
        POSTS_TRY_ASSIGN(Node value, Build(events, v, depth + 1));
        // A non-scalar key is kept as "" so the member list stays aligned with the mapping.
        node.members.emplace_back(key.kind == Node::Kind::kScalar ? key.text : std::string(),
                                  std::move(value));
      }
    }
    default:
      // Reached by events that cannot start a node, such as a document or stream event inside one.
      return base::Fail("unexpected YAML event");
  }
}

base::Result<Node> ParseYaml(std::string_view text) {
  Events events(text);
  Node root;
  bool have_root = false;
  for (;;) {
    POSTS_TRY_ASSIGN(const yaml_event_t* e, events.Next());
    switch (e->type) {
      case YAML_STREAM_END_EVENT:
        // Text with no document (empty, or only comments) fails here.
        if (!have_root) return base::Fail("empty");
        return root;
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      default:
        if (have_root) return base::Fail("more than one document");
        POSTS_TRY_ASSIGN(root, Build(events, e, 0));
        have_root = true;
    }
  }
}

// Null-safe on both the map and a missing key, so calls chain: Get(Get(globals, "Api"), key)
// yields nullptr at any missing step.
const Node* Get(const Node* map, std::string_view key) {
  if (map == nullptr || map->kind != Node::Kind::kMap) return nullptr;
  for (const auto& [k, v] : map->members) {
    if (k == key) return &v;
  }
  return nullptr;
}

class Resolver {
 public:
  // `parameters_` points into `root`, so the Resolver must not outlive the parsed tree.
  explicit Resolver(const Node& root) : parameters_(Get(&root, "Parameters")) {}

  // The value as a string, or nullopt with `why` set when it cannot be worked out locally.
  std::optional<std::string> Scalar(const Node& v, std::string& why) const {
    std::string tag = v.tag;
    const Node* arg = &v;
    // The long forms {"Ref": X} and {"Fn::Sub": X} are the short tags spelled out.
    if (v.kind == Node::Kind::kMap && v.members.size() == 1 && tag.empty()) {
      const auto& [k, inner] = v.members.front();
      if (k == "Ref") tag = "!Ref";
      if (k.starts_with("Fn::")) tag = "!" + k.substr(4);
      if (!tag.empty()) arg = &inner;
    }
    // An explicit !!str or the bare "!" tag is treated as no tag.
    if (tag.empty() || tag == "tag:yaml.org,2002:str" || tag == "!") {
      if (v.kind == Node::Kind::kScalar) return v.text;
      why = "not a single value";
      return std::nullopt;
    }
    if (tag == "!Ref" && arg->kind == Node::Kind::kScalar) return Ref(arg->text, why);
    // The list form of !Sub (text plus a variable map) is not a scalar and falls through to the
    // refusal.
    if (tag == "!Sub" && arg->kind == Node::Kind::kScalar) return Sub(arg->text, why);
    why = tag + ", which only AWS can resolve";
    return std::nullopt;
  }

 private:
  std::optional<std::string> Ref(const std::string& name, std::string& why) const {
    const Node* param = Get(parameters_, name);
    if (param == nullptr) {
      why = "!Ref " + name + ", which is no parameter";
      return std::nullopt;
    }
    const Node* def = Get(param, "Default");
    // The Default must be an untagged scalar; a map, a list or a tagged value such as !Ref counts
    // as no Default.
    if (def == nullptr || def->kind != Node::Kind::kScalar || !def->tag.empty()) {
      why = "!Ref " + name + ", a parameter without a Default";
      return std::nullopt;
    }
    return def->text;
  }

  // ${Name} from parameters with a Default; ${!Literal} stays "${Literal}".
  std::optional<std::string> Sub(std::string_view text, std::string& why) const {
    std::string out;
    while (!text.empty()) {
      // With parameter Stage defaulting to "dev", "arn:${Stage}-${!Lit}" gives "arn:dev-${Lit}";
      // ${AWS::Region} fails because pseudo-parameters are not in Parameters.
      size_t open = text.find("${");
      // When no "${" is left, substr(0, npos) appends the whole rest.
      out.append(text.substr(0, open));
      if (open == std::string_view::npos) break;
      size_t close = text.find('}', open);
      if (close == std::string_view::npos) {
        // An unclosed "${" is copied through as it stands.
        out.append(text.substr(open));
        break;
      }
      std::string name(text.substr(open + 2, close - open - 2));
      if (name.starts_with('!')) {
        out += "${" + name.substr(1) + "}";
      } else {
        // Ref's own reason is discarded in favour of one naming the !Sub.
        std::string inner;
        auto value = Ref(name, inner);
        if (!value) {
          why = "!Sub with ${" + name + "}, which cannot be resolved locally";
          return std::nullopt;
        }
        out += *value;
      }
      text.remove_prefix(close + 1);
    }
    return out;
  }

  const Node* parameters_;
};

// The first resource of `type`.
const Node* FirstOfType(const Node& root, std::string_view type, std::string& name) {
  const Node* resources = Get(&root, "Resources");
  if (resources == nullptr || resources->kind != Node::Kind::kMap) return nullptr;
  for (const auto& [k, v] : resources->members) {
    const Node* t = Get(&v, "Type");
    if (t != nullptr && t->kind == Node::Kind::kScalar && t->text == type) {
      // `name` is set even when the resource has no Properties; a function without Properties then
      // yields nullptr, which ParseTemplate reports as no function.
      name = k;
      return Get(&v, "Properties");
    }
  }
  return nullptr;
}

base::Result<long> Whole(const std::string& text, std::string_view what, long lo, long hi) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits within [lo, hi]: "30" passes, while "30.5", "+30", " 30" and ""
  // fail.
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return base::Fail(
        fmt::format("{} must be a whole number from {} to {}, not \"{}\"", what, lo, hi, text));
  }
  return value;
}

}  // namespace

base::Result<TemplateSettings> ParseTemplate(std::string_view text) {
  auto parsed = ParseYaml(text);
  if (!parsed) return base::Fail("the template is " + parsed.error().message());
  const Node& root = *parsed;
  if (root.kind != Node::Kind::kMap) return base::Fail("the template is no mapping");
  Resolver resolve(root);
  TemplateSettings out;

  std::string function_name, api_name;
  const Node* function = FirstOfType(root, "AWS::Serverless::Function", function_name);
  if (function == nullptr) return base::Fail("the template has no AWS::Serverless::Function");
  const Node* api = FirstOfType(root, "AWS::Serverless::Api", api_name);
  const Node* globals = Get(&root, "Globals");

  // A property of the function (or API), else of the Globals section.
  auto scalar = [&](const Node* props, const char* section, const std::string& owner,
                    std::string_view key) -> std::optional<std::string> {
    const Node* v = Get(props, key);
    std::string where = owner + "." + std::string(key);
    if (v == nullptr) {
      v = Get(Get(globals, section), key);
      where = std::string("Globals.") + section + "." + std::string(key);
    }
    if (v == nullptr) return std::nullopt;
    std::string why;
    auto value = resolve.Scalar(*v, why);
    if (!value) out.notes.push_back(fmt::format("{} is {}; left out", where, why));
    return value;
  };

  if (auto v = scalar(function, "Function", function_name, "Timeout")) {
    // A value out of range fails the whole parse, unlike an unresolvable one, which only adds a
    // note; the message names the function even when the value came from Globals.
    POSTS_TRY_ASSIGN(long seconds, Whole(*v, function_name + ".Timeout", 1, 900));
    out.timeout_seconds = static_cast<double>(seconds);
  }
  if (auto v = scalar(function, "Function", function_name, "MemorySize")) {
    POSTS_TRY_ASSIGN(out.memory_size, Whole(*v, function_name + ".MemorySize", 128, 10240));
  }
  out.handler = scalar(function, "Function", function_name, "Handler");
  // Without an AWS::Serverless::Api resource, Globals.Api.StageName alone sets no stage.
  if (api != nullptr) {
    out.stage = scalar(api, "Api", api_name, "StageName");
  }

  // Environment variables: the Globals' first, the function's on top.
  for (const Node* env : {Get(Get(Get(globals, "Function"), "Environment"), "Variables"),
                          Get(Get(function, "Environment"), "Variables")}) {
    // With LOG=info in Globals and LOG=debug on the function, one LOG=debug remains; an
    // unresolvable function value skips the erase, so the Globals value stays.
    if (env == nullptr || env->kind != Node::Kind::kMap) continue;
    for (const auto& [name, value] : env->members) {
      std::string why;
      auto resolved = resolve.Scalar(value, why);
      if (!resolved) {
        out.notes.push_back(fmt::format("Environment variable {} is {}; left out", name, why));
        continue;
      }
      std::erase_if(out.environment, [&](const auto& kv) { return kv.first == name; });
      out.environment.emplace_back(name, *resolved);
    }
  }

  // The Api's list replaces the Globals list rather than joining it; a value that is not a
  // sequence is ignored without a note.
  const Node* types = Get(api, "BinaryMediaTypes");
  if (types == nullptr) types = Get(Get(globals, "Api"), "BinaryMediaTypes");
  if (types != nullptr && types->kind == Node::Kind::kSeq) {
    for (const Node& item : types->items) {
      std::string why;
      auto type = resolve.Scalar(item, why);
      if (!type) {
        out.notes.push_back(fmt::format("a binary media type is {}; left out", why));
        continue;
      }
      // "image~1png" becomes "image/png"; each replacement shortens the string, so the loop ends.
      for (size_t at; (at = type->find("~1")) != std::string::npos;) type->replace(at, 2, "/");
      out.binary_media_types.push_back(std::move(*type));
    }
  }
  return out;
}

base::Result<TemplateSettings> LoadTemplate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read the template " + path);
  std::string text;
  // Reading one byte past the limit detects an oversized file without reading all of it: exactly
  // kMaxTemplateBytes passes, one byte more fails.
  text.resize(kMaxTemplateBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount() is the number of bytes actually read, which is smaller for a shorter file.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxTemplateBytes) {
    return base::Fail(fmt::format("the template {} is over {} bytes", path, kMaxTemplateBytes));
  }
  auto settings = ParseTemplate(text);
  if (!settings) return base::Fail(path + ": " + settings.error().message());
  return settings;
}

}  // namespace local_gateway
