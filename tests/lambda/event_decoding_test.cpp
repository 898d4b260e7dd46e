// Decoding events and the invocation headers' JSON: nesting, memory and map building are bounded
// by the event's size, whatever its bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json_pull.h"
#include "base/small_stack_thread.h"
#include "lambda/invocation.h"
#include "lambda/proxy.h"
#include "support/allocation_counter.h"
#include "support/status_matchers.h"

namespace lambda {
namespace {

using testing_support::IsOk;

std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

TEST(EventDecoding, NestingIsBoundedOnEveryPathWithoutUsingTheStack) {
  // Each value below sits in three containers: at the bound, and one past it.
  const std::string deep = Nested(base::kMaxJsonDepth - 3);
  const std::string deeper = Nested(base::kMaxJsonDepth - 2);
  std::vector<std::string> outcomes;
  auto outcome = [](const base::Status& s) { return s ? "ok" : s.error().message(); };
  // A stack of 64 KiB: any recursion per level would overflow it.
  ASSERT_TRUE(testing_support::RunOnSmallStack(64 * 1024, [&] {
    for (const std::string* value : {&deep, &deeper}) {
      auto event = DecodeProxyRequest(R"({"requestContext":{"authorizer":{"a":)" + *value +
                                      R"(}},"unknown":)" + *value + "}");
      outcomes.push_back(event ? "ok" : event.error().message());
      ClientContext cc;
      outcomes.push_back(outcome(DecodeClientContext(R"({"x":[[)" + *value + "]]}", cc)));
      CognitoIdentity id;
      outcomes.push_back(outcome(DecodeCognitoIdentity(R"({"x":[[)" + *value + "]]}", id)));
    }
  }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok", "exceeded max depth",
                                                "exceeded max depth", "exceeded max depth"}));
}

TEST(EventDecoding, WhatIsNotKeptIsNotBuilt) {
  // A megabyte of zeros in an unknown member and in the authorizer: the event's fields only.
  std::string zeros = "[0";
  for (int i = 0; i < 500000; ++i) zeros += ",0";
  zeros += "]";
  const std::string event = R"({"path":"/p","extra":)" + zeros +
                            R"(,"requestContext":{"authorizer":{"claims":)" + zeros + "}}}";
  testing_support::AllocationCounter counter;
  auto decoded = DecodeProxyRequest(event);
  std::size_t allocations = counter.Stop();
  ASSERT_THAT(decoded, IsOk());
  EXPECT_LE(allocations, 40u);
  // The authorizer's values are kept as their JSON text.
  ASSERT_EQ(decoded->request_context.authorizer.size(), 1u);
  EXPECT_EQ(decoded->request_context.authorizer[0].second, zeros);
}

TEST(EventDecoding, MapsKeepFirstPlacesAndLastValues) {
  auto event =
      DecodeProxyRequest(R"({"headers":{"b":"1","a":"2","b":"3"},"headers":{"a":"4","c":"5"},)"
                         R"("multiValueHeaders":{"x":["1"],"y":null,"x":["2","3"]},)"
                         R"("queryStringParameters":{"q":"1"},"queryStringParameters":null,)"
                         R"("stageVariables":{"s":null}})");
  ASSERT_THAT(event, IsOk());
  EXPECT_EQ(event->headers, (StringMap{{"b", "3"}, {"a", "4"}, {"c", "5"}}));
  EXPECT_EQ(*event->multi_value_headers, (StringListMap{{"x", {"2", "3"}}, {"y", {}}}));
  EXPECT_TRUE(event->query_string_parameters.empty());
  EXPECT_EQ(event->stage_variables, (StringMap{{"s", ""}}));

  // 200,000 distinct names, the first repeated at the end: n log n, not n squared.
  std::string many = R"({"headers":{)";
  for (int i = 0; i < 200000; ++i)
    many += "\"h" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  many += R"("h0":"last"}})";
  // The same names, each in a "headers" member of its own: merged once, not once per member.
  std::string repeated = "{";
  for (int i = 0; i < 200000; ++i) {
    repeated += R"("headers":{"h)" + std::to_string(i) + "\":\"" + std::to_string(i) + "\"},";
  }
  repeated += R"("headers":{"h0":"last"}})";
  for (const std::string* event : {&many, &repeated}) {
    auto big = DecodeProxyRequest(*event);
    ASSERT_THAT(big, IsOk());
    ASSERT_EQ(big->headers.size(), 200000u);
    EXPECT_EQ(big->headers.front(), (std::pair<std::string, std::string>{"h0", "last"}));
    EXPECT_EQ(big->headers.back(), (std::pair<std::string, std::string>{"h199999", "199999"}));
  }
}

TEST(EventDecoding, MapsAndListsBeyondTheBudgetAreRefusedBeforeTheyAreBuilt) {
  auto empties = [](std::size_t n) {
    std::string out = R"({"multiValueHeaders":{"x":[)";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",\"\"" : "\"\"";
    return out + "]}}";
  };
  auto within = DecodeProxyRequest(empties(1000000));
  ASSERT_THAT(within, IsOk());
  EXPECT_EQ(within->multi_value_headers->at(0).second.size(), 1000000u);

  testing_support::AllocationCounter counter;
  auto over = DecodeProxyRequest(empties(1400000));
  EXPECT_LE(counter.Stop(), 64u);  // a few dozen in all, none per item
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "json: the maps and lists of the value would take more than 40 MiB");
  EXPECT_EQ(over.error().kind(), base::ErrorKind("LimitError"));
}

}  // namespace
}  // namespace lambda
