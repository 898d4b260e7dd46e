// Fuzz target for the router's path handling: path cleaning and joining keep their invariants
// (idempotent, rooted, no empty, "." or ".." elements left), and any method, decoded path, query
// and X-Forwarded-Prefix served through the real route table end in a route, a redirect or a 404,
// where a route's parameters are whole non-empty segments and a redirect stays on this site,
// carries a clean Location and never sends the client back where it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "route_table_fuzz.h"
#include "web/path.h"

namespace {

std::string_view TakeLine(std::string_view& data) {
  std::size_t lf = data.find('\n');
  std::string_view line = data.substr(0, lf);
  data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  return line;
}

void CheckCleaned(std::string_view path, const std::string& cleaned) {
  if (cleaned.empty()) __builtin_trap();
  if (web::CleanPath(cleaned) != cleaned) __builtin_trap();  // idempotent
  const bool rooted = !path.empty() && path.front() == '/';
  if (rooted != (cleaned.front() == '/')) __builtin_trap();
  if (cleaned.size() > 1 && cleaned.back() == '/') __builtin_trap();
  if (cleaned.find("//") != std::string::npos) __builtin_trap();
  // Element by element: never empty or ".", and ".." only as a leading element of a relative path.
  bool leading = true;
  std::size_t i = rooted ? 1 : 0;
  while (i < cleaned.size()) {
    std::size_t end = cleaned.find('/', i);
    if (end == std::string::npos) end = cleaned.size();
    std::string_view element = std::string_view(cleaned).substr(i, end - i);
    if (element.empty() || (element == "." && cleaned != ".")) __builtin_trap();
    if (element == "..") {
      if (rooted || !leading) __builtin_trap();
    } else {
      leading = false;
    }
    i = end + 1;
  }
}

base::HttpRequest MakeRequest(std::string_view method, std::string_view path,
                              std::string_view query, std::string_view prefix) {
  base::HttpRequest r;
  r.method = method;
  r.url.path = path;
  r.url.raw_query = query;
  r.request_uri = r.url.EscapedPath();
  if (!prefix.empty()) base::AddHeader(r.header, "X-Forwarded-Prefix", std::string(prefix));
  return r;
}

bool IsRedirect(int status) { return status == 301 || status == 307; }

}  // namespace

// Input: method "\n" X-Forwarded-Prefix (empty: none) "\n" raw query "\n" decoded path (the rest).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view method = TakeLine(in);
  std::string_view prefix = TakeLine(in);
  std::string_view query = TakeLine(in);
  std::string_view path = in;

  CheckCleaned(path, web::CleanPath(path));
  if (!path.empty() && path.front() == '/') {
    std::string joined = web::JoinPaths("/api/v1", path.substr(1));
    CheckCleaned("/", web::CleanPath(joined));
    if (joined.front() != '/') __builtin_trap();
  }

  // The adapter builds the query from escaped pairs: printable ASCII without spaces.
  for (char c : query) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return 0;
  }
  base::HttpRequest request = MakeRequest(method, path, query, prefix);
  lambda::ResponseCapture capture = route_table_fuzz::Serve(request);
  const int status = *capture.status();
  const auto& probe = route_table_fuzz::probe;

  if (status == route_table_fuzz::kProbeStatus) {
    // Only the posts routes carry the probe: "/api/v1/posts/" or "/api/v1/posts/<id>".
    if (!probe.matched || !path.starts_with("/api/v1/posts/")) __builtin_trap();
    std::string_view rest = path.substr(std::string_view("/api/v1/posts/").size());
    if (probe.id != rest) __builtin_trap();
    if ((probe.param_count == 1) != !rest.empty()) __builtin_trap();
    if (rest.find('/') != std::string_view::npos) __builtin_trap();
    return 0;
  }
  if (probe.matched) __builtin_trap();
  if (status == 200) {
    if (path != "/ping" || method != "GET") __builtin_trap();
    return 0;
  }
  if (status == 404) return 0;
  if (!IsRedirect(status)) __builtin_trap();
  if ((status == 301) != (method == "GET")) __builtin_trap();

  std::string_view location = base::HeaderValue(capture.Header(), "Location");
  // Relative to this site: rooted, never "//host" or "/\host", which browsers read as a host.
  if (location.size() < 2 || location[0] != '/' || location[1] == '/' || location[1] == '\\') {
    __builtin_trap();
  }
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) __builtin_trap();
  }
  // Without a prefix the new path differs from the old by one trailing slash; following the
  // redirect must not redirect again (that would lead straight back).
  if (!prefix.empty()) return 0;
  std::string new_path = path.ends_with('/') && path.size() > 1
                             ? std::string(path.substr(0, path.size() - 1))
                             : std::string(path) + "/";
  base::HttpRequest again = MakeRequest(method, new_path, query, "");
  lambda::ResponseCapture second = route_table_fuzz::Serve(again);
  if (IsRedirect(*second.status())) __builtin_trap();
  return 0;
}
