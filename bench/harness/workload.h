// What the benchmarks ask of a function: API Gateway REST proxy events for each route of the posts
// API (built as local-gateway builds them), the answer each must give, and the table contents each
// route runs against, set up through psql.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bench {

// One request of a workload: the event document and the status code its answer must carry.
struct Request {
  std::string event;
  int status = 200;
};

// The proxy event for `method` `path` with a JSON `body` (none when empty).
std::string ProxyEvent(std::string_view method, std::string_view path, std::string_view body = {});

// The routes measured one by one. Each leaves the table with kLivePosts live posts (ids 1 to
// kLivePosts) before it starts, except that the delete run adds the posts it deletes.
inline constexpr int kLivePosts = 100;
struct Route {
  std::string name;  // ping, create, read, list, update, delete
  bool needs_database = true;
  // Posts to insert before the run: kLivePosts, plus `count` for the delete run.
  int PostsBefore(int count) const;
  // The `count` requests of one run, after `warmup` requests of the same kind.
  std::vector<Request> Requests(int warmup, int count, std::uint64_t seed) const;
};
const std::vector<Route>& Routes();

// The mixed run for the memory benchmark: ping, create, read, list, update, delete of the post
// just created, repeated; the table keeps about kLivePosts live posts throughout.
std::vector<Request> MixedRequests(int count, std::uint64_t seed);

// The status code of a response document, or an error when it is not one.
base::Result<int> ResponseStatus(std::string_view document);

// Runs psql against `db_url` with `args` (-c statements, or -v variables and -f a file) and
// returns what it printed; stops at the first failing statement.
base::Result<std::string> RunPsql(const std::string& psql, const std::string& db_url,
                                  const std::vector<std::string>& args);

// psql arguments that leave the posts table as bench/sql/table_with_posts.sql makes it, with
// `posts` posts (ids 1 to `posts`), or with no posts table at all.
std::vector<std::string> TableWithPosts(int posts);
std::vector<std::string> NoTable();
// psql arguments that send the statements of the cold start's migration for an "empty" database
// or a "current" table (bench/sql/migration_*.sql) with \timing on, one "Time: N ms" line each.
std::vector<std::string> MigrationStatements(std::string_view table);

}  // namespace bench
