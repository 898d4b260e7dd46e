#include <gtest/gtest.h>

#include "bind_cases.h"

namespace web::binding {
namespace {

using namespace std::string_literals;

std::string BillionLaughsInAttribute() {
  std::string dtd = "<!DOCTYPE r [<!ENTITY l0 \"lollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return dtd + "]><r a=\"&l9;\"><Title>a</Title></r>";
}

TEST(XmlDecoder, Cases) {
  testing::ExpectCases(
      "application/xml",
      {
          {"children of the first element", "<post><Title>a</Title><Body>b</Body></post>", true,
           "a", "b"},
          {"any root name, any namespace",
           R"(<?xml version="1.0" encoding="UTF-8"?><p:rec xmlns:p="urn:x"><p:Title>a</p:Title>)"
           R"(<Body xmlns="urn:y">b</Body></p:rec>)",
           true, "a", "b"},
          {"names are case-sensitive", "<r><title>a</title><BODY>b</BODY></r>", true, "", ""},
          {"entities, references, CDATA; comments and nested elements skipped",
           "<r><Title>a&amp;&lt;&#65;&#x42;<![CDATA[<x>&amp;]]><!-- c --><i>skip</i>z</Title></r>",
           true, "a&<AB<x>&amp;z", ""},
          {"last element wins", "<r><Title>a</Title><Title>b</Title><Body>c</Body><Body/></r>",
           true, "b", ""},
          {"grandchildren are not fields", "<r><x><Title>a</Title></x></r>", true, "", ""},
          {"attributes ignored", "<r Title=\"a\"><Body x=\"y\">b</Body></r>", true, "", "b"},
          {"only the first element is read", "<r><Title>a</Title></r><r><Body>b</Body></r>junk",
           true, "a", ""},
          {"line breaks normalised", "<r><Body>a\r\nb</Body></r>", true, "", "a\nb"},
          // Failures keep what the elements before the fault filled.
          {"malformed after a field", "<r><Title>a</Title><Body>b</r>", false, "a", ""},
          {"cut short", "<r><Title>a</Title><Body>b</Body>", false, "a", "b"},
          {"undefined entity", "<r><Title>a</Title><Body>&nbsp;</Body></r>", false, "a", ""},
          {"entity declared in the DTD counts as undefined",
           "<!DOCTYPE r [<!ENTITY e \"x\">]><r><Title>a</Title><Body>&e;</Body></r>", false, "a",
           ""},
          {"external entity never loaded",
           "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r><Body>&e;</Body></r>",
           false, "", ""},
          {"expansion in attributes is bounded", BillionLaughsInAttribute(), false, "", ""},
          {"declared encoding other than UTF-8",
           R"(<?xml version="1.0" encoding="ISO-8859-1"?><r><Title>a</Title></r>)", false, "", ""},
          {"utf-8 in any letter case",
           R"(<?xml version="1.0" encoding="utf-8"?><r><Title>a</Title></r>)", true, "a", ""},
          {"UTF-16", "\xff\xfe<\0r\0/\0>\0"s, false, "", ""},
          {"invalid UTF-8", "<r><Title>a</Title><Body>\xff</Body></r>", false, "a", ""},
          {"empty body", "", false, "", ""},
          {"no element", "<?xml version=\"1.0\"?><!-- nothing -->", false, "", ""},
          {"text only", "Title", false, "", ""},
      });
}

TEST(XmlDecoder, DeepNestingFails) {
  std::string deep;
  for (int i = 0; i < 10001; ++i) deep += "<a>";
  testing::ExpectCases("text/xml", {{"10001 levels", deep, false, "", ""}});
}

// The parser keeps every distinct name it meets; it runs within a memory budget, which character
// data, however long, does not touch.
TEST(XmlDecoder, MemoryBudget) {
  std::string names = "<r><Title>a</Title>", many = "<r>";
  for (int i = 0; i < 300'000; ++i) names += "<n" + std::to_string(i) + "/>";
  for (int i = 0; i < 300'000; ++i) many += "<n a='1'>x</n>";
  std::string big(3'000'000, 'x');
  testing::ExpectCases(
      "application/xml",
      {
          {"300,000 distinct names", names + "</r>", false, "a", ""},
          {"300,000 elements of one name", many + "<Title>a</Title></r>", true, "a", ""},
          {"3 MB of text", "<r><Title>" + big + "</Title><Body>b</Body></r>", true, big, "b"},
          // A tag is parsed whole, its attributes copied twice over.
          {"1 MB attribute", "<r><Title>a</Title><x v='" + big.substr(0, 1'000'000) + "'/></r>",
           true, "a", ""},
          {"3 MB attribute", "<r><Title>a</Title><x v='" + big + "'/></r>", false, "a", ""},
      });
}

}  // namespace
}  // namespace web::binding
