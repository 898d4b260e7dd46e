#include "web/path.h"

namespace web {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor`: how much of `out` a ".." may not remove (the root, or leading ".." of a relative
  // path).
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
        if (rooted && out.empty()) out.push_back('/');
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined(base);
  joined.push_back('/');
  joined += relative;
  std::string out = CleanPath(joined);
  if (relative.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace web
