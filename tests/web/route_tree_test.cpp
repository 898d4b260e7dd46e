#include "web/route_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "support/allocation_counter.h"
#include "web/path.h"

namespace web {
namespace {

HandlerChain Named(int* ran, int id) {
  return {[ran, id](RequestContext&) { *ran = id; }};
}

TEST(Path, CleanAndJoin) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},           {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../..", ".."}, {"../a/..", ".."},   {"./", "."},
      {"stage/", "stage"}, {"/a/b/..", "/a"}, {"/..", "/"},        {"a/./b", "a/b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(JoinPaths("/", ""), "/");
  EXPECT_EQ(JoinPaths("/", "/api/v1"), "/api/v1");
  EXPECT_EQ(JoinPaths("/api/v1", "/posts"), "/api/v1/posts");
  EXPECT_EQ(JoinPaths("/api/v1/posts", "/"), "/api/v1/posts/");
  EXPECT_EQ(JoinPaths("/api/v1/posts", "/:id"), "/api/v1/posts/:id");
  EXPECT_EQ(JoinPaths("/api/v1/posts", ""), "/api/v1/posts");
  EXPECT_EQ(JoinPaths("/", "/ping"), "/ping");
  EXPECT_EQ(JoinPaths("/a", "b//c/../d/"), "/a/b/d/");
}

TEST(RouteTree, StaticBeatsParameterWithBacktracking) {
  RouteTree tree;
  int ran = 0;
  ASSERT_TRUE(tree.Add("/a/b/c", Named(&ran, 1)));
  ASSERT_TRUE(tree.Add("/a/:x/d", Named(&ran, 2)));
  ASSERT_TRUE(tree.Add("/a/:x", Named(&ran, 3)));
  ASSERT_TRUE(tree.Add("/a/", Named(&ran, 4)));
  EXPECT_EQ(tree.max_params(), 1u);

  Params params(tree.max_params());
  RequestContext unused(1);
  auto run = [&](std::string_view path) {
    params.Clear();
    ran = 0;
    if (const HandlerChain* chain = tree.Find(path, params)) (*chain)[0](unused);
    return ran;
  };
  EXPECT_EQ(run("/a/b/c"), 1);
  EXPECT_EQ(run("/a/b/d"), 2);  // the static "b" leads nowhere, the parameter does
  EXPECT_EQ(params.Get("x"), "b");
  EXPECT_EQ(run("/a/b"), 3);
  EXPECT_EQ(run("/a/"), 4);
  EXPECT_EQ(params.size(), 0u);
  EXPECT_EQ(run("/a/b/c/"), 0);
  EXPECT_EQ(params.size(), 0u);  // a failed match leaves nothing behind
  EXPECT_EQ(run("a/b/c"), 0);
  EXPECT_EQ(run(""), 0);
}

TEST(RouteTree, TrailingSlashQueries) {
  RouteTree tree;
  int ran = 0;
  ASSERT_TRUE(tree.Add("/", Named(&ran, 1)));
  ASSERT_TRUE(tree.Add("/posts/", Named(&ran, 2)));
  ASSERT_TRUE(tree.Add("/posts/:id", Named(&ran, 3)));
  ASSERT_TRUE(tree.Add("/users/:id/", Named(&ran, 4)));
  EXPECT_TRUE(tree.HasStaticRouteWithSlash("/posts"));
  EXPECT_FALSE(tree.HasStaticRouteWithSlash("/users/5"));  // that route has a parameter
  EXPECT_FALSE(tree.HasStaticRouteWithSlash("/post"));
  EXPECT_TRUE(tree.MatchesAllowingEmptyParams("/posts/"));
  EXPECT_TRUE(tree.MatchesAllowingEmptyParams("/users//"));
  EXPECT_FALSE(tree.MatchesAllowingEmptyParams("/users/"));
}

TEST(RouteTree, LookupAllocatesNothing) {
  RouteTree tree;
  int ran = 0;
  for (const char* p : {"/ping", "/api/v1/posts/", "/api/v1/posts/:id", "/api/v1/users/:id/x"}) {
    ASSERT_TRUE(tree.Add(p, Named(&ran, 1)));
  }
  Params params(tree.max_params());
  const std::string paths[] = {
      "/ping",   "/api/v1/posts/", "/api/v1/posts/12345", "/api/v1/users/7/x", "/api/v1/users/7/y",
      "/nowhere"};
  testing_support::AllocationCounter counter;
  int found = 0;
  for (const std::string& path : paths) {
    params.Clear();
    if (tree.Find(path, params) != nullptr) ++found;
    found += tree.HasStaticRouteWithSlash(path) ? 10 : 0;
    found += tree.MatchesAllowingEmptyParams(path) ? 100 : 0;
  }
  EXPECT_EQ(counter.Stop(), 0u);
  EXPECT_EQ(found, 4 + 400);
}

}  // namespace
}  // namespace web
