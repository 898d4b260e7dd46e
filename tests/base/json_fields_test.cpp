// Struct decoding through a field table: which member a key selects, where a mismatch is named,
// nested structs, and a syntax error winning over an earlier mismatch.
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct Inner {
  std::string label;
};

struct Outer {
  std::string name;
  std::string Name;  // a second name equal to the first ignoring case
  std::int64_t count = 0;
  Inner inner;
};

constexpr auto kInnerFields =
    JsonFields<Inner>("Inner", {{"label", PullInto<&Inner::label, PullString>}});
constexpr auto kOuterFields =
    JsonFields<Outer>("Outer", {{"name", PullInto<&Outer::name, PullString>},
                                {"Name", PullInto<&Outer::Name, PullString>},
                                {"count", PullInto<&Outer::count, PullInt64>},
                                {"inner", PullInto<&Outer::inner, PullStruct<kInnerFields>>}});

struct Decoded {
  Outer out;
  std::string error;  // the returned error, else the mismatch, else ""
};

Decoded Decode(std::string_view json) {
  Decoded d;
  d.out.inner.label = "kept";
  JsonPull r(json);
  JsonMismatch mismatch;
  auto top = r.Next();
  if (!top) return {d.out, top.error().message()};
  if (auto read = PullStruct<kOuterFields>(r, *top, d.out, "Outer", mismatch); !read) {
    d.error = read.error().message();
  } else if (mismatch) {
    d.error = mismatch->message();
  }
  return d;
}

TEST(JsonFields, KeysSelectMembersExactlyFirstThenIgnoringCase) {
  Decoded d = Decode(
      R"({"NAME":"folded","Name":"exact","COUNT":7,"other":[1,{"x":2}],"Inner":{"LABEL":"l"}})");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.out.name, "folded");  // the first name equal ignoring case
  EXPECT_EQ(d.out.Name, "exact");
  EXPECT_EQ(d.out.count, 7);
  EXPECT_EQ(d.out.inner.label, "l");

  d = Decode(R"({"inner":null,"name":"a","name":"b"})");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.out.inner.label, "kept");
  EXPECT_EQ(d.out.name, "b");
}

TEST(JsonFields, MismatchesNameTheMemberAndASyntaxErrorWins) {
  const struct {
    std::string json, error;
  } cases[] = {
      {R"({"count":"7","name":"still read"})",
       "json: cannot unmarshal string into field Outer.count of type int64"},
      {R"({"inner":{"label":5}})",
       "json: cannot unmarshal number 5 into field Inner.label of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Outer.inner of type object"},
      {R"({"count":"7","name":})", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Decoded d = Decode(c.json);
    EXPECT_EQ(d.error, c.error);
  }
  EXPECT_EQ(Decode(cases[0].json).out.name, "still read");
}

}  // namespace
}  // namespace base
