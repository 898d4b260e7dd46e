// The store's read by id (FindPostByID: one prepared SELECT executed by name) over the Unix
// socket, beside pgbench -M prepared running the same statement on the same socket in the same
// run; "ratio" is our latency over pgbench's (medians of alternating one-second rounds).
//
// Needs a running server: DB_URL, or the sandbox (scripts/pg-sandbox start) found through
// PG_SANDBOX_DIR (default build/release/pg-sandbox). Creates the posts table when missing and
// keeps one live post to read.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "models/post.h"
#include "orm/db.h"
#include "orm/posts/post_store.h"
#include "pg/settings/conn_config.h"

namespace {

constexpr char kFindSql[] =
    R"(SELECT * FROM "posts" WHERE "posts"."id" = $1 AND "posts"."deleted_at" IS NULL ORDER BY "posts"."id" LIMIT 1)";

std::string ConnString() {
  if (const char* url = std::getenv("DB_URL"); url != nullptr && *url != '\0') return url;
  const char* dir = std::getenv("PG_SANDBOX_DIR");
  std::ifstream env(std::string(dir != nullptr ? dir : "build/release/pg-sandbox") + "/env");
  for (std::string line; std::getline(env, line);) {
    if (line.starts_with("DB_URL=")) return line.substr(7);
  }
  std::cerr << "pg_statement_bench: set DB_URL or start the sandbox (scripts/pg-sandbox start)\n";
  std::exit(1);
}

struct Fixture {
  orm::StatementLog log{orm::StatementLog::Options{.fd = 2}};
  std::unique_ptr<orm::DB> db;
  std::string conn_string;
  std::string id;
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    f->conn_string = ConnString();
    auto db = orm::DB::Open(f->conn_string, f->log);
    if (!db) std::exit(1);
    f->db = std::move(*db);
    auto created = f->db->Exec(
        R"(CREATE TABLE IF NOT EXISTS "posts" ("id" bigserial,"created_at" timestamptz,"updated_at" timestamptz,"deleted_at" timestamptz,"title" text,"body" text,PRIMARY KEY ("id")))");
    models::Post post;
    post.Title = "benchmark";
    post.Body = "a post read by id";
    if (!created || !orm::InsertPost(*f->db, post)) std::exit(1);
    f->id = std::to_string(post.ID);
    return f;
  }();
  return *f;
}

// libpq-style "host=... port=..." arguments for pgbench from the connection configuration.
std::string PgbenchTarget(const pg::ConnConfig& config) {
  const pg::ConnectAttempt& first = config.attempts.front();
  return "-h '" + first.host + "' -p " + std::to_string(first.port) + " -U '" + config.user +
         "' '" + config.database + "'";
}

// pgbench -M prepared for `seconds` with `script`; its average latency in microseconds.
double PgbenchLatencyUs(const std::string& command, int seconds, std::string& failure) {
  FILE* out = popen((command + " -T " + std::to_string(seconds) + " 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; out != nullptr && (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  int status = out != nullptr ? pclose(out) : -1;
  std::smatch m;
  if (status != 0 || !std::regex_search(text, m, std::regex(R"(latency average = ([0-9.]+) ms)"))) {
    failure = "pgbench failed: " + text;
    return 0;
  }
  return std::stod(m[1]) * 1000.0;
}

// FindPostByID for about `seconds`; its average latency in microseconds.
double OurLatencyUs(Fixture& f, int seconds, std::string& failure) {
  using Clock = std::chrono::steady_clock;
  models::Post post;
  int64_t reads = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto now = start;
  for (; now < end; now = Clock::now()) {
    for (int i = 0; i < 100; ++i, ++reads) {
      post = models::Post{};
      if (!orm::FindPostByID(*f.db, f.id, post)) {
        failure = "FindPostByID failed";
        return 0;
      }
    }
  }
  return std::chrono::duration<double, std::micro>(now - start).count() /
         static_cast<double>(reads);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rounds of one second of pgbench, then one second of ours, alternating so that both meet the
// same load on a shared machine. Reports the medians and the median of the rounds' ratios; the
// time shown is ours.
void BM_FindPostByIDBesidePgbench(benchmark::State& state) {
  Fixture& f = Get();
  auto config = pg::ParseConfig(f.conn_string);
  if (!config) {
    state.SkipWithError(config.error().message().c_str());
    return;
  }
  char script_path[] = "/tmp/pg_statement_bench-XXXXXX";
  int fd = mkstemp(script_path);
  std::string sql = kFindSql;
  sql.replace(sql.find("$1"), 2, ":id");
  std::string script = "\\set id " + f.id + "\n" + sql + ";\n";
  bool written =
      fd >= 0 && write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  if (fd >= 0) close(fd);
  if (!written) {
    state.SkipWithError("cannot write the pgbench script");
    return;
  }
  const std::string command = "PGPASSWORD='" + config->password +
                              "' pgbench -n -M prepared -c 1 -j 1 -f " + script_path + " " +
                              PgbenchTarget(*config);
  std::vector<double> ours, theirs, ratios;
  std::string failure;
  for (auto _ : state) {
    for (int round = 0; round < state.range(0) && failure.empty(); ++round) {
      double pgbench_us = PgbenchLatencyUs(command, 1, failure);
      double our_us = failure.empty() ? OurLatencyUs(f, 1, failure) : 0;
      if (!failure.empty()) break;
      theirs.push_back(pgbench_us);
      ours.push_back(our_us);
      ratios.push_back(our_us / pgbench_us);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(Median(ours) / 1e6);
  }
  unlink(script_path);
  if (ours.empty()) return;
  state.counters["ours_us"] = Median(ours);
  state.counters["pgbench_us"] = Median(theirs);
  state.counters["ratio"] = Median(ratios);
}
BENCHMARK(BM_FindPostByIDBesidePgbench)
    ->Arg(7)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The store's read alone, for its CPU time per read.
void BM_FindPostByID(benchmark::State& state) {
  Fixture& f = Get();
  models::Post post;
  for (auto _ : state) {
    post = models::Post{};
    if (!orm::FindPostByID(*f.db, f.id, post)) {
      state.SkipWithError("FindPostByID failed");
      break;
    }
  }
}
BENCHMARK(BM_FindPostByID)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The same statement through DB::Query without filling a Post: the client's share alone.
void BM_DbQueryById(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    auto rows = f.db->Query(kFindSql, {f.id});
    if (!rows || rows->size() != 1) {
      state.SkipWithError("query failed");
      break;
    }
  }
}
BENCHMARK(BM_DbQueryById)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
