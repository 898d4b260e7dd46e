#include "harness/workload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "base/json_reader.h"
#include "local_gateway/http_server.h"
#include "local_gateway/proxy_event.h"

extern char** environ;

namespace bench {
namespace {

constexpr std::string_view kCreateBody =
    R"({"title":"A post for the benchmark","body":"Its body, a sentence or two of text.)"
    R"( Nothing more than a typical post would hold."})";
constexpr std::string_view kUpdateBody =
    R"({"title":"An updated title","body":"An updated body, also a sentence or two long."})";

std::string RandomId(std::mt19937_64& rng) {
  return std::to_string(std::uniform_int_distribution<int>(1, kLivePosts)(rng));
}

}  // namespace

std::string ProxyEvent(std::string_view method, std::string_view path, std::string_view body) {
  local_gateway::ServerRequest req;
  req.method = std::string(method);
  req.target = std::string(path);
  req.version = "HTTP/1.1";
  req.headers = {
      {"Host", "127.0.0.1:3000"}, {"User-Agent", "posts-bench"}, {"Accept", "application/json"}};
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Content-Length", std::to_string(body.size())});
    req.body = std::string(body);
  }
  req.remote_addr = "127.0.0.1";
  local_gateway::EventContext ctx;
  ctx.stage = "prod";
  ctx.api_id = "benchapi01";
  ctx.account_id = "123456789012";
  ctx.request_id = "c0ffee00-0000-4000-8000-000000000000";
  ctx.extended_request_id = "BenchId0000000=";
  ctx.resource_id = "bench1";
  ctx.trace_header = "Root=1-00000000-000000000000000000000000";
  ctx.local_port = 3000;
  ctx.time = std::chrono::system_clock::now();
  return local_gateway::BuildProxyEvent(req, ctx);
}

int Route::PostsBefore(int count) const {
  return name == "delete" ? kLivePosts + count : kLivePosts;
}

std::vector<Request> Route::Requests(int warmup, int count, std::uint64_t seed) const {
  std::mt19937_64 rng(seed);
  std::vector<Request> out;
  out.reserve(static_cast<std::size_t>(warmup + count));
  for (int i = 0; i < warmup + count; ++i) {
    if (name == "ping") {
      out.push_back({ProxyEvent("GET", "/ping"), 200});
    } else if (name == "create") {
      out.push_back({ProxyEvent("POST", "/api/v1/posts/", kCreateBody), 201});
    } else if (name == "read") {
      out.push_back({ProxyEvent("GET", "/api/v1/posts/" + RandomId(rng)), 200});
    } else if (name == "list") {
      out.push_back({ProxyEvent("GET", "/api/v1/posts/"), 200});
    } else if (name == "update") {
      out.push_back({ProxyEvent("PUT", "/api/v1/posts/" + RandomId(rng), kUpdateBody), 200});
    } else if (name == "delete") {
      // Warm-up deletes name a post that does not exist (a success too, through the same
      // statements); the measured ones each delete one live post beyond the first kLivePosts.
      int id = i < warmup ? 0 : kLivePosts + 1 + (i - warmup);
      out.push_back({ProxyEvent("DELETE", fmt::format("/api/v1/posts/{}", id)), 200});
    }
  }
  return out;
}

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"ping", false}, {"create", true}, {"read", true},
      {"list", true},  {"update", true}, {"delete", true},
  };
  return routes;
}

std::vector<Request> MixedRequests(int count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Request> out;
  out.reserve(static_cast<std::size_t>(count));
  // Posts are created with ids kLivePosts + 1, + 2, ... as the table was set up with RESTART
  // IDENTITY and nothing else inserts meanwhile.
  int created = kLivePosts;
  for (int i = 0; static_cast<int>(out.size()) < count; ++i) {
    switch (i % 6) {
      case 0:
        out.push_back({ProxyEvent("GET", "/ping"), 200});
        break;
      case 1:
        out.push_back({ProxyEvent("POST", "/api/v1/posts/", kCreateBody), 201});
        ++created;
        break;
      case 2:
        out.push_back({ProxyEvent("GET", "/api/v1/posts/" + RandomId(rng)), 200});
        break;
      case 3:
        out.push_back({ProxyEvent("GET", "/api/v1/posts/"), 200});
        break;
      case 4:
        out.push_back({ProxyEvent("PUT", "/api/v1/posts/" + RandomId(rng), kUpdateBody), 200});
        break;
      case 5:
        out.push_back({ProxyEvent("DELETE", fmt::format("/api/v1/posts/{}", created)), 200});
        break;
    }
  }
  return out;
}

base::Result<int> ResponseStatus(std::string_view document) {
  auto parsed = base::ParseJson(document);
  if (!parsed || parsed->type() != base::JsonValue::Type::kObject) {
    return base::Fail("not a response document");
  }
  for (const auto& [key, value] : parsed->members()) {
    if (key == "statusCode" && value.type() == base::JsonValue::Type::kNumber) {
      return std::atoi(value.text().c_str());
    }
  }
  return base::Fail("a response document without statusCode");
}

base::Result<std::string> RunPsql(const std::string& psql, const std::string& db_url,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all = {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db_url};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, psql.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return base::Fail(fmt::format("cannot run {}: {}", psql, std::strerror(rc)));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(fmt::format("psql failed: {}", fmt::join(args, " ")));
  }
  return output;
}

std::vector<std::string> TableWithPosts(int posts) {
  return {"-v", fmt::format("posts={}", posts), "-f", BENCH_SQL_DIR "/table_with_posts.sql"};
}

std::vector<std::string> MigrationStatements(std::string_view table) {
  return {"-c", "\\timing on", "-f", fmt::format("{}/migration_{}.sql", BENCH_SQL_DIR, table)};
}

std::vector<std::string> NoTable() {
  return {"-c", "SET client_min_messages = warning", "-c", R"(DROP TABLE IF EXISTS "posts")"};
}

}  // namespace bench
