#include <gtest/gtest.h>

#include "bind_cases.h"
#include "support/status_matchers.h"
#include "web/binding/media_type.h"
#include "web/binding/multipart_reader.h"

namespace web::binding {
namespace {

using testing_support::IsOk;

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extra_header = "") {
  std::string p = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!extra_header.empty()) p += std::string(extra_header) + "\r\n";
  return p + "\r\n" + std::string(content) + "\r\n";
}

const std::string kEnd = "--XyZ--\r\n";

TEST(MultipartDecoder, Cases) {
  testing::ExpectCases(
      kType,
      {
          {"value parts",
           Part("form-data; name=\"Title\"", "a") + Part("form-data; name=Body", "b\r\nc") + kEnd,
           true, "a", "b\r\nc"},
          {"first part wins; names exact; query unused",
           Part("form-data; name=\"Title\"", "a") + Part("form-data; name=\"Title\"", "b") +
               Part("form-data; name=\"body\"", "x") + kEnd,
           true, "a", "", "Body=q"},
          {"preamble, epilogue, padding after delimiters",
           "preamble\r\n--XyZ \t\r\nContent-Disposition: form-data; name=Title\r\n\r\na\r\n"
           "--XyZ-- \r\nepilogue",
           true, "a", ""},
          {"delimiter look-alikes inside content",
           Part("form-data; name=Title", "x\r\n--XyZa\r\n--XyZ_\n--XyZ") + kEnd, true,
           "x\r\n--XyZa\r\n--XyZ_\n--XyZ", ""},
          {"empty value sets the field", Part("form-data; name=Title", "") + kEnd, true, "", ""},
          {"parts without form-data name skipped",
           Part("attachment; name=Title", "a") + Part("form-data", "b") +
               Part("form-data; name=Body", "c") + kEnd,
           true, "", "c"},
          {"RFC 2231 names", Part("form-data; name*=UTF-8''Ti%74le", "a") + kEnd, true, "a", ""},
          {"quoted-printable",
           Part("form-data; name=Title", "caf=C3=A9 =\r\nau lait",
                "Content-Transfer-Encoding: quoted-printable") +
               kEnd,
           true, "caf\xc3\xa9 au lait", ""},
          {"no parts", kEnd, true, "", ""},
          {"closing delimiter without line break", Part("form-data; name=Title", "a") + "--XyZ--",
           true, "a", ""},
          {"LF line breaks", "--XyZ\nContent-Disposition: form-data; name=Title\n\na\n--XyZ--\n",
           true, "a", ""},
          // A file part named like a field fails there; fields before it stay (Body comes first
          // in this record).
          {"file part named like a field",
           Part("form-data; name=Body", "b") +
               Part("form-data; name=Title; filename=\"t.txt\"", "file") + kEnd,
           false, "", "b"},
          {"file part named like the first field",
           Part("form-data; name=Body; filename=b.txt", "file") +
               Part("form-data; name=Title", "t") + kEnd,
           false, "", ""},
          {"empty filename is a value", Part("form-data; name=Title; filename=\"\"", "t") + kEnd,
           true, "t", ""},
          // Malformed bodies bind nothing.
          {"no closing delimiter", Part("form-data; name=Title", "a"), false, "", ""},
          {"content never ends", "--XyZ\r\nContent-Disposition: form-data; name=Title\r\n\r\na",
           false, "", ""},
          {"empty body", "", false, "", ""},
          {"no delimiter at all", "Title=a", false, "", ""},
          {"junk after a delimiter", Part("form-data; name=Title", "a") + "--XyZ junk\r\n" + kEnd,
           false, "", ""},
          {"header line without colon",
           "--XyZ\r\nContent-Disposition form-data\r\n\r\na\r\n" + kEnd, false, "", ""},
          {"bad quoted-printable",
           Part("form-data; name=Title", "=ZZ here",
                "Content-Transfer-Encoding: quoted-printable") +
               kEnd,
           false, "", ""},
      });
}

// Only the first value part of each field is kept; the others are still read and checked.
TEST(MultipartDecoder, PartsNotKeptAreStillChecked) {
  testing::ExpectCases(
      kType,
      {
          {"bad quoted-printable in another part",
           Part("form-data; name=Title", "a") +
               Part("form-data; name=x", "=zz", "Content-Transfer-Encoding: quoted-printable") +
               kEnd,
           false, "", ""},
          {"a file part after the value part",
           Part("form-data; name=Title", "a") + Part("form-data; name=Title", "b") +
               Part("form-data; name=Title; filename=f", "c") + kEnd,
           false, "", ""},
          {"later value parts",
           Part("form-data; name=Body", "a") + Part("form-data; name=Body", "b") +
               Part("form-data; name=x", "c") + kEnd,
           true, "", "a"},
      });
}

TEST(MultipartDecoder, BoundaryMustBeGiven) {
  std::string body = Part("form-data; name=Title", "a") + kEnd;
  for (std::string_view ct : {"multipart/form-data", "multipart/form-data; boundary=\"\"",
                              "multipart/form-data; charset=utf-8", "multipart/form-data;x"}) {
    testing::ExpectCases(ct, {{std::string(ct), body, false, "", ""}});
  }
  testing::ExpectCases("multipart/form-data; boundary=\"XyZ\"", {{"quoted", body, true, "a", ""}});
}

TEST(MultipartReader, LimitsPartCount) {
  std::string body;
  for (size_t i = 0; i <= kMaxFormParts; ++i) body += Part("form-data; name=x", "");
  body += kEnd;
  EXPECT_FALSE(ReadMultipartForm(body, "XyZ", [](std::string_view) { return true; }).has_value());
}

TEST(MediaType, ParsesTypeAndParameters) {
  auto m = ParseMediaType(R"(Multipart/Form-Data ; Boundary="a \"b\"" ; x=1;)");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->type, "multipart/form-data");
  ASSERT_NE(m->Param("boundary"), nullptr);
  EXPECT_EQ(*m->Param("boundary"), "a \"b\"");
  EXPECT_EQ(*m->Param("x"), "1");

  auto continued = ParseMediaType("form-data; name*0=\"Ti\"; name*1*=%74le; filename=\"C:\\x\"");
  ASSERT_TRUE(continued.has_value());
  EXPECT_EQ(continued->type, "form-data");
  EXPECT_EQ(*continued->Param("name"), "Title");
  EXPECT_EQ(*continued->Param("filename"), "C:\\x");
}

}  // namespace
}  // namespace web::binding
