// Connection strings in both forms, read into settings keys, and password hiding.
// Passwords here are obviously fake values.
#include "pg/settings/conn_string.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace pg {
namespace {

using testing_support::IsOk;

struct StringCase {
  std::string input;
  ConnectionSettings want;
};

void ExpectParses(const std::vector<StringCase>& cases) {
  for (const auto& c : cases) {
    auto got = ParseConnString(c.input);
    ASSERT_THAT(got, IsOk()) << c.input << ": " << got.error().failure << " (" << got.error().reason
                             << ")";
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

struct FailCase {
  std::string input;
  std::string failure;
  std::string reason;
};

void ExpectFails(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    auto got = ParseConnString(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().failure, c.failure) << c.input;
    EXPECT_EQ(got.error().reason, c.reason) << c.input;
  }
}

TEST(KeywordValue, ReadsPairs) {
  ExpectParses({
      {"", {}},
      {"   \t\n", {}},
      {"host=localhost port=5432 dbname=mydb",
       {{"host", "localhost"}, {"port", "5432"}, {"database", "mydb"}}},
      // Keys are trimmed, white space after "=" skipped, trailing white space ignored.
      {" \thost =  h\tuser=u\n ", {{"host", "h"}, {"user", "u"}}},
      {"password='my secret' host=h", {{"password", "my secret"}, {"host", "h"}}},
      {R"(a='it\'s' b='c:\\d')", {{"a", "it's"}, {"b", R"(c:\d)"}}},
      {R"(a='x\ny')", {{"a", R"(x\ny)"}}},
      {R"(a=b\\c d=\'e)", {{"a", R"(b\c)"}, {"d", "'e"}}},
      // A backslash escapes the space (the value goes on) but stays in the value.
      {R"(a=b\ c d=e)", {{"a", R"(b\ c)"}, {"d", "e"}}},
      {R"(a=\x)", {{"a", R"(\x)"}}},
      {"a=1 a=2", {{"a", "2"}}},
      {"a='' b=c", {{"a", ""}, {"b", "c"}}},
      {"a='q'b=c", {{"a", "q"}, {"b", "c"}}},
      // The white space after "=" is skipped, so the next text is the value.
      {"a= b=c", {{"a", "b=c"}}},
      {"a=", {{"a", ""}}},
  });
}

TEST(KeywordValue, Failures) {
  const std::string dsn = "failed to parse as DSN";
  ExpectFails({
      {"host", dsn, "invalid dsn"},
      {"=x", dsn, "invalid dsn"},
      {"  =x", dsn, "invalid dsn"},
      {"host=x junk", dsn, "invalid dsn"},
      {std::string("a=b\0c", 5), dsn, "invalid dsn"},
      {"password='abc", dsn, "unterminated quoted string in connection info string"},
      {R"(a='abc\')", dsn, "unterminated quoted string in connection info string"},
      {R"(a=b\)", dsn, "invalid backslash"},
  });
}

TEST(Url, ReadsParts) {
  ExpectParses({
      {"postgres://user:pass@host:5433/db?sslmode=disable&application_name=my+app%21",
       {{"user", "user"},
        {"password", "pass"},
        {"host", "host"},
        {"port", "5433"},
        {"database", "db"},
        {"sslmode", "disable"},
        {"application_name", "my app!"}}},
      // Two hosts, only the second with a port.
      {"postgresql://h1,h2:5433/db", {{"host", "h1,h2"}, {"port", "5433"}, {"database", "db"}}},
      {"postgres://[::1]:5433,[fe80::1],10.0.0.1:6000,::2/x",
       {{"host", "::1,fe80::1,10.0.0.1,::2"}, {"port", "5433,6000"}, {"database", "x"}}},
      // Empty elements and empty halves are skipped; no host keeps the default.
      {"postgres://,h:,:7000/", {{"host", "h"}, {"port", "7000"}}},
      {"postgres:///db", {{"database", "db"}}},
      {"postgres://h//db", {{"host", "h"}, {"database", "db"}}},
      {"postgres://u%40x:p%3Ap+@h/my%2Fdb+1",
       {{"user", "u@x"}, {"password", "p:p+"}, {"host", "h"}, {"database", "my/db+1"}}},
      // The password may hold "@": the authority splits at the last one.
      {"postgres://u:a@b@h", {{"user", "u"}, {"password", "a@b"}, {"host", "h"}}},
      {"postgres://@h", {{"user", ""}, {"host", "h"}}},
      {"postgres://u:@h", {{"user", "u"}, {"password", ""}, {"host", "h"}}},
      // Query parameters override the other parts; the first value of a name counts.
      {"postgres://h/db?dbname=other&dbname=third&host=q&&x",
       {{"host", "q"}, {"database", "other"}, {"x", ""}}},
      {"postgres://h/db#frag", {{"host", "h"}, {"database", "db"}}},
  });
}

TEST(Url, Failures) {
  const std::string url = "failed to parse as URL";
  ExpectFails({
      {"postgres://u:pa%zzss@h/db", url, "invalid URL escape in user information"},
      {"postgres://u%2:x@h/db", url, "invalid URL escape in user information"},
      {"postgres://u:p%00@h", url, "invalid URL escape in user information"},
      {"postgres://u p@h", url, "invalid userinfo"},
      {"postgres://h/d%zb", url, "invalid URL escape \"%zb\""},
      {"postgres://h/d%00", url, "invalid URL escape \"%00\""},
      {"postgres://h/db?x=%zz", url, "invalid URL escape in query"},
      {"postgres://h/db?=x", url, "empty parameter name in query"},
      {"postgres://h/db#%z", url, "invalid URL escape in fragment"},
      {"postgres://h/d\tb", url, "invalid control character in URL"},
      {"postgres://a:b:c/db", url,
       "failed to split host:port in 'a:b:c', err: address a:b:c: too many colons in address"},
      {"postgres://h1,[::1/db", url,
       "failed to split host:port in '[::1', err: address [::1: missing ']' in address"},
      {"postgres://[::1]x:5/db", url,
       "failed to split host:port in '[::1]x:5', err: address [::1]x:5: missing port in address"},
      {"postgres://[::1]:5:6/db", url,
       "failed to split host:port in '[::1]:5:6', err: address [::1]:5:6: too many colons in "
       "address"},
      {"postgres://h[:5/db", url,
       "failed to split host:port in 'h[:5', err: address h[:5: unexpected '[' in address"},
      {"postgres://h]:5/db", url,
       "failed to split host:port in 'h]:5', err: address h]:5: unexpected ']' in address"},
  });
}

TEST(HidePassword, BothForms) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"postgres://user:secret@host:5432/db?sslmode=disable",
       "postgres://user:xxxxx@host:5432/db?sslmode=disable"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://us%20er:secret@h/my%2Fdb", "postgres://us%20er:xxxxx@h/my%2Fdb"},
      // A password in the query is hidden too.
      {"postgres://h/db?password=secret&sslpassword=secret&a=1",
       "postgres://h/db?password=xxxxx&sslpassword=xxxxx&a=1"},
      // URLs that do not parse get the keyword-form replacements.
      {"postgres://user:pa%zzsecret@host/db", "postgres://user:xxxxxx@host/db"},
      {"postgres://u:a:secret%zz@h/db", "postgres://u:xxxxxx@h/db"},
      {"host=h password=secret port=1", "host=h password=xxxxx port=1"},
      {"host=h password='my secret' port=1", "host=h password=xxxxx port=1"},
      {"sslpassword=secret host=h", "sslpassword=xxxxx host=h"},
      {"host=a:b@c", "host=a:xxxxxx@c"},
      {"password='unterminated secret", "password=xxxxx"},
      // Spacing and escaped quotes do not expose any part of the password.
      {"password = secret host=h", "password = xxxxx host=h"},
      {R"(password='a\'secret b' host=h)", "password=xxxxx host=h"},
      {"host=h\tpassword=secret\tport=1", "host=h\tpassword=xxxxx"},
      // A password keyword without its "=", or in another case: everything after it is hidden.
      {"host=h password secret port=1", "host=h password xxxxx"},
      {"host=h password:secret", "host=h password:xxxxx"},
      {"password\tsecret", "password\txxxxx"},
      {"host=h password 'my secret'", "host=h password xxxxx"},
      {"foo password= secret", "foo password=xxxxx xxxxx"},
      {"host=h x password=secret", "host=h x password=xxxxx"},
      {"password xxxxx secret", "password xxxxx"},
      {"password='my password is secret' port=0", "password=xxxxx port=0"},
      {"host=h PASSWORD=secret", "host=h PASSWORD=xxxxx"},
      {"SslPassword secret", "SslPassword xxxxx"},
      {"host=h password", "host=h password"},
      {"application_name=passwords_app port=x", "application_name=passwords_app port=x"},
      // A password holding "/" ends the authority early; the rest of it is hidden still.
      {"postgres://u:se/cret@h/db", "postgres://u:xxxxxx@h/db"},
      {"postgres://u:se?cret@h/db", "postgres://u:xxxxxx@h/db"},
      {"postgres://h/db?PassWord=secret", "postgres://h/db?PassWord=xxxxx"},
      // A failing URL's query parameter whose name is percent-encoded.
      {"postgres://h/db%zz?pass%77ord=secret&a=1#f", "postgres://h/db%zz?pass%77ord=xxxxx&a=1#f"},
  };
  for (const auto& c : cases) {
    std::string got = HidePassword(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace pg
