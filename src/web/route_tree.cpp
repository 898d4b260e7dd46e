#include "web/route_tree.h"

#include <optional>
#include <utility>

#include "base/check.h"

namespace web {

struct RouteTree::Node {
  std::string text;  // a static child's segment, or a parameter's name
  std::vector<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::optional<HandlerChain> chain;  // set on the node where a route ends
};

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

base::Status RouteTree::Add(std::string_view path, HandlerChain chain) {
  if (path.empty() || path.front() != '/') return base::Fail("path must begin with '/'");
  Node* node = root_.get();
  std::size_t params = 0;
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment.front() == ':') {
      std::string_view name = segment.substr(1);
      if (name.empty() || name.find_first_of(":*") != std::string_view::npos) {
        return base::Fail("invalid parameter '" + std::string(segment) + "' in path '" +
                          std::string(path) + "'");
      }
      if (node->param == nullptr) {
        node->param = std::make_unique<Node>();
        node->param->text = name;
      } else if (node->param->text != name) {
        return base::Fail("'" + std::string(segment) + "' in new path '" + std::string(path) +
                          "' conflicts with existing parameter ':" + node->param->text + "'");
      }
      node = node->param.get();
      ++params;
    } else {
      if (segment.find_first_of(":*") != std::string_view::npos) {
        return base::Fail("parameters must fill a whole segment in path '" + std::string(path) +
                          "'");
      }
      Node* next = nullptr;
      for (auto& child : node->statics) {
        if (child->text == segment) next = child.get();
      }
      if (next == nullptr) {
        node->statics.push_back(std::make_unique<Node>());
        next = node->statics.back().get();
        next->text = segment;
      }
      node = next;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (node->chain.has_value()) {
    return base::Fail("handlers are already registered for path '" + std::string(path) + "'");
  }
  node->chain = std::move(chain);
  if (params > max_params_) max_params_ = params;
  return {};
}

// `rest` is what follows the "/" before the current segment. With `append_slash` the path is
// matched as if it ended in one more "/", without building that string.
const RouteTree::Node* RouteTree::Match(const Node& node, std::string_view rest, bool append_slash,
                                        MatchOptions options, Params* params) {
  const std::size_t slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  bool last;
  std::string_view next_rest;
  bool next_append = false;
  if (slash != std::string_view::npos) {
    last = false;
    next_rest = rest.substr(slash + 1);
    next_append = append_slash;
  } else {
    last = !append_slash;  // the appended "/" starts one more, empty, segment
  }
  auto descend = [&](const Node& child) -> const Node* {
    if (last) return child.chain.has_value() ? &child : nullptr;
    return Match(child, next_rest, next_append, options, params);
  };

  for (const auto& child : node.statics) {
    if (child->text != segment) continue;
    if (const Node* found = descend(*child)) return found;
    break;  // segments are unique among static children
  }
  if (node.param == nullptr || options.static_only) return nullptr;
  if (segment.empty() && !options.allow_empty_params) return nullptr;
  if (params != nullptr && !params->Push(Param{node.param->text, segment})) return nullptr;
  if (const Node* found = descend(*node.param)) return found;
  if (params != nullptr) params->Pop();
  return nullptr;
}

const RouteTree::Node* RouteTree::MatchPath(std::string_view path, bool append_slash,
                                            MatchOptions options, Params* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  return Match(*root_, path.substr(1), append_slash, options, params);
}

const HandlerChain* RouteTree::Find(std::string_view path, Params& params) const {
  POSTS_DCHECK(params.capacity() >= max_params_);
  const Node* node = MatchPath(path, false, {}, &params);
  return node != nullptr ? &*node->chain : nullptr;
}

bool RouteTree::MatchesAllowingEmptyParams(std::string_view path) const {
  return MatchPath(path, false, {.allow_empty_params = true}, nullptr) != nullptr;
}

bool RouteTree::HasStaticRouteWithSlash(std::string_view path) const {
  return MatchPath(path, true, {.static_only = true}, nullptr) != nullptr;
}

}  // namespace web
