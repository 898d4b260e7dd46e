#include <gtest/gtest.h>

#include "bind_cases.h"
#include "web/binding/decoder.h"

namespace web::binding {
namespace {

using testing::MakeRequest;

TEST(SelectDecoder, ExactMediaTypeBeforeSpaceOrSemicolon) {
  struct Case {
    std::string_view content_type;
    Decoder want;
  } cases[] = {
      {"application/json", DecodeJson},
      {"application/json; charset=utf-8", DecodeJson},
      {"application/json;charset=utf-8", DecodeJson},
      {"application/json charset", DecodeJson},
      {"application/xml", DecodeXml},
      {"text/xml; charset=utf-8", DecodeXml},
      {"application/x-yaml", DecodeYaml},
      {"application/toml", DecodeToml},
      {"application/x-msgpack", DecodeMsgpack},
      {"application/msgpack", DecodeMsgpack},
      {"multipart/form-data; boundary=x", DecodeMultipart},
      {"application/x-protobuf", DecodeProtobuf},
      // Everything else, letter case and stray white space included, goes to the form decoder.
      {"", DecodeForm},
      {"Application/JSON", DecodeForm},
      {" application/json", DecodeForm},
      {"application/json\t", DecodeForm},
      {"application/yaml", DecodeForm},
      {"text/plain", DecodeForm},
      {"application/x-www-form-urlencoded", DecodeForm},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectDecoder(SelectionMediaType(MakeRequest(c.content_type, ""))), c.want)
        << '"' << c.content_type << '"';
  }
}

TEST(SelectDecoder, OnlyTheFirstContentTypeValueCounts) {
  base::HttpRequest request = MakeRequest("text/plain", "");
  base::AddHeader(request.header, "Content-Type", "application/json");
  EXPECT_EQ(SelectionMediaType(request), "text/plain");
}

TEST(ProtobufDecoder, AlwaysFailsAndBindsNothing) {
  testing::ExpectCases("application/x-protobuf", {
                                                     {"empty", "", false, "", ""},
                                                     {"bytes", "\x0a\x01\x61", false, "", ""},
                                                 });
}

}  // namespace
}  // namespace web::binding
