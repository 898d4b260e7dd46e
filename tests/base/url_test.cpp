#include "base/url.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/status_matchers.h"

namespace base {
namespace {

using testing_support::IsOk;

TEST(ParseUrl, Parts) {
  struct Case {
    std::string_view in, scheme, host, path, raw_path, raw_query, fragment;
  } cases[] = {
      {"/posts/a%20b?x=1&y=%41#frag", "", "", "/posts/a b", "", "x=1&y=%41", "frag"},
      // An escape the default escaping would not write is kept as sent.
      {"/a%2Fb", "", "", "/a/b", "/a%2Fb", "", ""},
      {"HTTPS://user:pw@Example.com:8080/x", "https", "Example.com:8080", "/x", "", "", ""},
      {"//h/p?", "", "h", "/p", "", "", ""},
      {"http://[::1]:80", "http", "[::1]:80", "", "", "", ""},
      {"a+b.c-d:rest", "a+b.c-d", "", "rest", "", "", ""},
      // A scheme starts with a letter and is not empty.
      {"1a:/x", "", "", "1a:/x", "", "", ""},
      {":x", "", "", ":x", "", "", ""},
      {"/?#", "", "", "/", "", "", ""},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_THAT(url, IsOk()) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(url->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(url->fragment, c.fragment) << c.in;
  }
}

TEST(ParseUrl, Errors) {
  struct Case {
    std::string_view in, message;
  } cases[] = {
      {"/x\n", R"(parse "/x\n": net/url: invalid control character in URL)"},
      {"/x#\x7f", R"(parse "/x#\x7f": net/url: invalid control character in URL)"},
      {"/%zz", R"(parse "/%zz": invalid URL escape "%zz")"},
      {"/%4", R"(parse "/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h:8o/", R"(parse "http://h:8o/": invalid port ":8o" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_FALSE(url.has_value()) << c.in;
    EXPECT_EQ(url.error().message(), c.message) << c.in;
  }
}

TEST(Url, EscapedPath) {
  Url url{.path = "/a b/ü"};
  EXPECT_EQ(url.EscapedPath(), "/a%20b/%C3%BC");
  url.raw_path = "/a%20b/%c3%bc";
  EXPECT_EQ(url.EscapedPath(), "/a%20b/%c3%bc");
}

}  // namespace
}  // namespace base
