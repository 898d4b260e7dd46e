// 10,000 mixed requests from 4 client threads through local-gateway (up to 4 function processes)
// and bootstrap on a database of the test's own; afterwards the table is checked against what the
// clients saw answered, and the function processes' resident memory at the end against the
// figure after warm-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/answers.h"
#include "load/load_client.h"
#include "load/process_memory.h"
#include "local_gateway/gateway_process.h"
#include "orm/pg_fixture.h"

namespace load_test {
namespace {

constexpr int kRequests = 10000;
// The function processes (each serving about a quarter of the requests) reach their steady size
// within the first 2,000 requests, and stayed flat over 60,000 more when measured.
constexpr int kWarmUp = 2000;
constexpr int kWarmUpLists = 40;
constexpr int kClients = 4;
// Allowed growth of the function processes' resident memory, summed, between the end of the
// warm-up and the end of the run (8,000 requests). Measured: 28-172 KiB without a leak (the
// largest list answer still creeping up), 1,220 KiB with a trace id of about 140 bytes kept per
// request.
constexpr long kMaxGrowthKiB = 768;
#if defined(__SANITIZE_ADDRESS__)
// The function is built like this test: AddressSanitizer's quarantine holds freed memory back, so
// resident memory says nothing about leaks there (LeakSanitizer does).
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

// The function's allocator, for the test only, never gives the top of its heap back and does not
// move its mmap threshold: resident memory then follows the heap's high-water mark, which is flat
// once warm and grows with a leak, instead of rising and falling with each trim.
constexpr std::string_view kSteadyMalloc =
    "GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=4194304";

// One row of the table as psql shows it.
struct Row {
  PostText text;
  bool deleted = false;
};

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Every row of `posts`, read with psql (not through the code under test); texts travel as hex.
std::map<std::uint64_t, Row> TableRows(const std::string& database) {
  std::map<std::uint64_t, Row> rows;
  std::istringstream out(orm::testing::Psql(
      database,
      "SELECT id, encode(convert_to(title, 'UTF8'), 'hex'), encode(convert_to(body, 'UTF8'), "
      "'hex'), deleted_at IS NOT NULL FROM posts ORDER BY id"));
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '|');) cells.push_back(cell);
    if (cells.size() != 4) {
      ADD_FAILURE() << "psql row: " << line;
      continue;
    }
    bool deleted = cells[3] == "t";
    rows[std::stoull(cells[0])] = {{Unhex(cells[1]), Unhex(cells[2])}, deleted};
  }
  return rows;
}

std::uint32_t Seed() {
  const char* fixed = std::getenv("POSTS_LOAD_SEED");
  return fixed != nullptr ? static_cast<std::uint32_t>(std::stoul(fixed)) : std::random_device{}();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PostsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = "load_" + std::to_string(::getpid());
    orm::testing::Psql("postgres", "CREATE DATABASE " + database_ + " OWNER " +
                                       std::string(orm::testing::kAppUser));
    std::string db_url = "postgres://" + std::string(orm::testing::kAppUser) + "@/" + database_ +
                         "?host=" + orm::testing::SandboxVar("SOCKET_DIR") +
                         "&port=" + orm::testing::SandboxVar("PORT") + "&sslmode=disable";
    using local_gateway_test::GatewayProcess;
    gateway_ = std::make_unique<GatewayProcess>(
        std::vector<std::string>{"--concurrency", std::to_string(kClients)},
        std::vector<std::string>{local_gateway_test::Bootstrap()},
        std::vector<std::string>{"TRELLIS_MODE=release", std::string(kSteadyMalloc)},
        local_gateway_test::FunctionFolder("load", "DB_URL=" + db_url + "\n"));
    ASSERT_FALSE(gateway_->url().empty()) << gateway_->Err();
  }

  void TearDown() override {
    gateway_.reset();
    orm::testing::Psql("postgres", "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  std::string database_;
  std::unique_ptr<local_gateway_test::GatewayProcess> gateway_;
};

// Runs the clients over request numbers [from, to).
void RunPhase(std::vector<std::unique_ptr<LoadClient>>& clients, int from, int to,
              bool lists = false) {
  std::atomic<int> next{from};
  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&] { client->Run(next, to, lists); });
  for (auto& t : threads) t.join();
}

TEST_F(PostsLoad, MixedRequestsKeepTheTableConsistentAndTheFunctionFlat) {
  // The first process creates the table before the load starts.
  {
    httplib::Client ping("127.0.0.1", gateway_->port());
    auto pong = ping.Get("/ping");
    ASSERT_TRUE(pong && pong->status == 200) << gateway_->Err();
  }
  std::uint32_t seed = Seed();
  std::printf("load: seed %u (set POSTS_LOAD_SEED to repeat)\n", seed);
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoadClient>(i, gateway_->port(), seed + i));
  }

  const pid_t gateway_pid = gateway_->run().pid();
  auto start = std::chrono::steady_clock::now();
  RunPhase(clients, 0, kWarmUp - kWarmUpLists);
  // The warm-up ends with lists from every client at once, once each client holds its most live
  // posts, so that every process has built the largest answers before memory is sampled.
  RunPhase(clients, kWarmUp - kWarmUpLists, kWarmUp, true);
  double warm_up_seconds = SecondsSince(start);
  auto warm = SampleChildren(gateway_pid);
  RunPhase(clients, kWarmUp, kRequests);
  double total_seconds = SecondsSince(start);
  auto end = SampleChildren(gateway_pid);

  // The tally and the answers.
  std::map<std::string_view, int> by_op;
  std::map<int, int> by_status;
  int faults = 0;
  for (auto& c : clients) {
    for (auto& [k, n] : c->by_op) by_op[k] += n;
    for (auto& [k, n] : c->by_status) by_status[k] += n;
    faults += c->fault_count;
    for (auto& f : c->faults) ADD_FAILURE() << f;
  }
  std::printf("load: %d requests from %d clients in %.1f s (warm-up %d in %.1f s), %.0f req/s\n",
              kRequests, kClients, total_seconds, kWarmUp, warm_up_seconds,
              kRequests / total_seconds);
  for (const OpInfo& info : kOps) {
    std::printf("load:   %-28s %5d  (answer %d)\n", std::string(info.name).c_str(),
                by_op[info.name], info.status);
  }
  std::string statuses;
  int answered = 0;
  for (auto& [status, n] : by_status) {
    statuses += " " + std::to_string(status) + ": " + std::to_string(n);
    answered += n;
  }
  std::printf("load: answers by status:%s\n", statuses.c_str());
  EXPECT_EQ(faults, 0) << "requests answered other than documented (the first ones above)";
  EXPECT_EQ(answered, kRequests);

  // Memory: the same processes served the whole run, and they did not grow after warm-up.
  long growth = 0;
  for (auto& [pid, after] : end) {
    auto before = warm.find(pid);
    long rss_before = before == warm.end() ? -1 : before->second.rss_kib;
    long anon_before = before == warm.end() ? -1 : before->second.anon_kib;
    std::printf("load: function pid %d: VmRSS %ld -> %ld KiB, RssAnon %ld -> %ld KiB\n", pid,
                rss_before, after.rss_kib, anon_before, after.anon_kib);
    if (before != warm.end()) growth += after.rss_kib - rss_before;
  }
  std::printf("load: resident memory growth after warm-up, all function processes: %ld KiB\n",
              growth);
  std::vector<pid_t> warm_pids, end_pids;
  for (auto& [pid, s] : warm) warm_pids.push_back(pid);
  for (auto& [pid, s] : end) end_pids.push_back(pid);
  EXPECT_FALSE(warm_pids.empty());
  EXPECT_EQ(warm_pids, end_pids) << "a function process ended or was added after warm-up\n"
                                 << gateway_->Err().substr(0, 4000);
  if (kMemoryChecked) {
    EXPECT_LT(growth, kMaxGrowthKiB);
  } else {
    std::printf("load: growth not checked: built with AddressSanitizer\n");
  }

  // The clients' view, merged: every id given once.
  std::map<std::uint64_t, PostText> live, deleted;
  size_t created = 0;
  for (auto& c : clients) {
    created += c->created.size();
    live.insert(c->live.begin(), c->live.end());
    deleted.insert(c->deleted.begin(), c->deleted.end());
  }
  EXPECT_EQ(live.size() + deleted.size(), created) << "an id was given to two creates";

  // Through the API: the list is exactly the live posts; every deleted post reads as missing.
  httplib::Client check("127.0.0.1", gateway_->port());
  check.set_keep_alive(true);
  auto list = check.Get(std::string(kPosts).c_str());
  ASSERT_TRUE(list && list->status == 200);
  auto doc = base::ParseJson(list->body);
  ASSERT_TRUE(doc.has_value());
  const JsonValue* posts = OnlyMember(*doc, "posts");
  ASSERT_TRUE(posts != nullptr);
  std::map<std::uint64_t, PostText> listed;
  for (const JsonValue& post : posts->items()) {
    std::uint64_t id = 0;
    ASSERT_EQ(PostShapeError(post, id), "");
    listed[id] = TextOf(post);
  }
  EXPECT_TRUE(listed == live) << "listed " << listed.size() << " posts, " << live.size()
                              << " live expected";
  int deleted_visible = 0;
  for (const auto& [id, text] : deleted) {
    auto read = check.Get((std::string(kPosts) + std::to_string(id)).c_str());
    if (!read || read->status != 500 || read->body != kNoError) ++deleted_visible;
  }
  EXPECT_EQ(deleted_visible, 0) << "deleted posts that do not read as 500 {\"error\":{}}";

  // The table: one row per 201, with the last text answered; deleted rows stamped.
  auto rows = TableRows(database_);
  EXPECT_EQ(rows.size(), created) << "rows the clients do not know of, or lost ones";
  int wrong = 0;
  for (const auto& [id, row] : rows) {
    auto l = live.find(id);
    auto d = deleted.find(id);
    bool ok = l != live.end()      ? !row.deleted && row.text == l->second
              : d != deleted.end() ? row.deleted && row.text == d->second
                                   : false;
    if (!ok && ++wrong <= 5) ADD_FAILURE() << "row " << id << " does not match what was answered";
  }
  EXPECT_EQ(wrong, 0);
  std::printf("load: table: %zu rows, %zu live, %zu soft-deleted; checked in %.1f s\n", rows.size(),
              live.size(), deleted.size(), SecondsSince(start) - total_seconds);
}

}  // namespace
}  // namespace load_test
