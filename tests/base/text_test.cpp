#include "base/text.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace base {
namespace {

TEST(Base64, RoundTripAndErrors) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x80"}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (std::string bad : {"Zm9", "Zm8", "Zm=8", "Zm9v!", "Zm9v====", "=", "Zh=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(IsValidUtf8("héllo €𝄞"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));      // truncated
}

TEST(Escaping, QueryAndPath) {
  std::string q;
  AppendQueryEscape(q, "a b&c=d/é~");
  EXPECT_EQ(q, "a+b%26c%3Dd%2F%C3%A9~");
  std::string p;
  AppendPathEscape(p, "/a b/$&+,:;=@?#%");
  EXPECT_EQ(p, "/a%20b/$&+,:;=@%3F%23%25");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(PathUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PathUnescape("ab%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(Sniff, CommonTypes) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"{\"message\":\"pong\"}", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(Instant, Rfc3339) {
  struct Case {
    Instant t;
    std::string want;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 120000000, 0}, "2023-11-14T22:13:20.12Z"},
      {{1700000000, 1, 3600}, "2023-11-14T23:13:20.000000001+01:00"},
      {{1700000000, 0, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20-05:30"},
      {{Instant::kZeroSeconds, 0, 0}, "0001-01-01T00:00:00Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendRfc3339(out, c.t).has_value());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendRfc3339(out, {-62167219201, 0, 0}).has_value());  // year -1
  EXPECT_FALSE(AppendRfc3339(out, {253402300800, 0, 0}).has_value());  // year 10000
  EXPECT_FALSE(AppendRfc3339(out, {0, 0, 86400}).has_value());
  EXPECT_TRUE(out.empty());
  Instant back = Instant::FromUnixMicrosLocal(-1);
  EXPECT_EQ(back.seconds, -1);
  EXPECT_EQ(back.nanos, 999999000);
  EXPECT_EQ(back.UnixMicros(), -1);
}

}  // namespace
}  // namespace base
