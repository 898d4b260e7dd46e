// The per-invocation trace id in the environment: the last value wins, and setting a new one for
// every invocation does not grow the heap (glibc's setenv would keep every old value).
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <string>

#include "lambda/invoke.h"

namespace lambda {
namespace {

TEST(TraceIdEnvironment, LastValueWinsAndOldValuesAreFreed) {
  const std::string root = "Root=1-5759e988-bd862e3fe1be46a994272793;Parent=53995c3f42cd8ad8;n=";
  SetTraceIdEnvironment(root + "warm");
  const size_t in_use = mallinfo2().uordblks;
  for (int i = 0; i < 20000; ++i) SetTraceIdEnvironment(root + std::to_string(i));
  // 20,000 kept values would be about 2.5 MiB; the one live entry is a few hundred bytes.
  EXPECT_LT(mallinfo2().uordblks, in_use + 4096);
  EXPECT_EQ(std::string(getenv("_X_AMZN_TRACE_ID")), root + "19999");

  ::setenv("_X_AMZN_TRACE_ID", "set elsewhere", 1);
  SetTraceIdEnvironment("");
  EXPECT_STREQ(getenv("_X_AMZN_TRACE_ID"), "");
  SetTraceIdEnvironment("Root=again");
  EXPECT_STREQ(getenv("_X_AMZN_TRACE_ID"), "Root=again");
}

}  // namespace
}  // namespace lambda
