// Path text rules of the router: cleaning ("//", "." and ".." resolved, trailing slash dropped) and
// joining a group's base path with a relative path.
#pragma once

#include <string>
#include <string_view>

namespace web {

// The shortest equivalent path by lexical processing: repeated slashes collapse, "." elements go,
// ".." removes the element before it (and is dropped at the root of a rooted path), and a trailing
// slash is removed except for "/". The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `base` when `relative` is empty; otherwise base + "/" + relative, cleaned, keeping a trailing
// slash that `relative` has.
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace web
