#include "web/redirect.h"

#include "web/path.h"

namespace web {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool PathByteStays(char c) {
  return IsAsciiAlnum(c) || std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

void AppendPercent(std::string& out, unsigned char byte, const char* hex) {
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0xF]);
}

// The X-Forwarded-Prefix value made safe: cleaned, only letters, digits, "/" and "-" kept, runs of
// "/" collapsed, rooted, without a trailing "/". Empty when there is no usable prefix.
std::string SafePrefix(std::string_view header_value) {
  std::string cleaned = CleanPath(header_value);
  if (cleaned == ".") return {};
  std::string prefix = "/";  // rooted, so the prefix can never run into the host
  for (char c : cleaned) {
    if (!(IsAsciiAlnum(c) || c == '/' || c == '-')) continue;
    if (c == '/' && prefix.back() == '/') continue;
    prefix.push_back(c);
  }
  if (prefix.back() == '/') prefix.pop_back();
  return prefix;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

bool NeedsTrailingSlashRedirect(const RouteTree& tree, std::string_view path) {
  if (path.size() > 1 && path.back() == '/') {
    return tree.MatchesAllowingEmptyParams(path.substr(0, path.size() - 1));
  }
  return tree.HasStaticRouteWithSlash(path);
}

RedirectAnswer MakeRedirect(const base::HttpRequest& request) {
  RedirectAnswer answer;
  const base::Url& url = request.url;
  std::string base_path =
      SafePrefix(base::HeaderValue(request.header, "X-Forwarded-Prefix")) + url.path;

  if (base_path.size() > 1 && base_path.back() == '/') {
    answer.new_path = base_path.substr(0, base_path.size() - 1);
  } else {
    answer.new_path = std::move(base_path);
    answer.new_path.push_back('/');
  }

  std::string& target = answer.target;
  if (!url.scheme.empty()) {
    target += url.scheme;
    target.push_back(':');
  }
  if (!url.scheme.empty() || !url.host.empty()) {
    target += "//";
    target += url.host;
  }
  for (char c : answer.new_path) {
    if (PathByteStays(c)) {
      target.push_back(c);
    } else {
      AppendPercent(target, static_cast<unsigned char>(c), "0123456789ABCDEF");
    }
  }
  if (!url.raw_query.empty()) {
    target.push_back('?');
    target += url.raw_query;
  }

  for (char c : target) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      AppendPercent(answer.location, static_cast<unsigned char>(c), "0123456789abcdef");
    } else {
      answer.location.push_back(c);
    }
  }

  const bool get = request.method == "GET";
  answer.status = get ? 301 : 307;
  if (get) {
    answer.body = "<a href=\"";
    AppendHtmlEscaped(answer.body, answer.target);
    answer.body += "\">";
    answer.body += base::StatusText(answer.status);
    answer.body += "</a>.\n\n";
  }
  return answer;
}

}  // namespace web
