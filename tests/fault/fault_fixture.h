// What the fault tests share: one function process behind local-gateway reached over HTTP, the
// test's own SQL session beside it, waiting for a condition with a generous deadline, and the
// shapes of the error documents the handlers answer with.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "local_gateway/gateway_process.h"
#include "pg/connection.h"
#include "support/pg_sandbox.h"

namespace fault_test {

using local_gateway_test::GatewayProcess;

// Polls `done` until it holds or `timeout` passes; the machine is shared, so deadlines are long.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A text no other run or test uses, for titles that the table is searched for.
inline std::string Unique(std::string_view prefix) {
  static const std::string run = std::to_string(std::random_device{}());
  static int counter = 0;
  return std::string(prefix) + "-" + run + "-" + std::to_string(++counter);
}

// The variables of a sandbox's state file ($dir/env, NAME=value lines).
inline std::map<std::string, std::string> SandboxState(const std::string& dir) {
  std::map<std::string, std::string> vars;
  std::ifstream file(dir + "/env");
  for (std::string line; std::getline(file, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// The test's own superuser session on a database, for setting up faults and checking the table.
class SqlSession {
 public:
  explicit SqlSession(const std::string& dsn) {
    auto config = testing_support::ParseIsolated(dsn);
    if (!config) {
      ADD_FAILURE() << config.error().message();
      return;
    }
    auto conn = pg::Connection::Connect(*config);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
  }

  // Runs `sql` (one or more statements); the rows of its results, NULL as nullopt.
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    if (!conn_) return {};
    auto result = conn_->SimpleQuery(sql);
    if (!result) {
      ADD_FAILURE() << sql << ": " << result.error().message();
      return {};
    }
    return std::move(result->rows);
  }
  // The first column of the first row, "" when there is none.
  std::string Value(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() || !rows[0][0] ? "" : *rows[0][0];
  }
  void Exec(const std::string& sql) { (void)Rows(sql); }

 private:
  std::unique_ptr<pg::Connection> conn_;
};

// A DSN for the shared sandbox's database `database` as its superuser, over the socket.
inline std::string SharedDsn(const std::string& database) {
  const auto& sandbox = testing_support::PgSandbox::Get();
  return "host=" + sandbox.Var("SOCKET_DIR") + " port=" + sandbox.port() + " dbname=" + database +
         " user=" + sandbox.Var("SUPERUSER") + " sslmode=disable";
}

// Drops and creates `name` on the shared sandbox; returns it.
inline std::string FreshDatabase(const std::string& name) {
  SqlSession admin(SharedDsn("postgres"));
  admin.Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin.Exec("CREATE DATABASE " + name);
  return name;
}

// The backends of `database` whose application_name is `app`, as process ids.
inline std::vector<std::string> Backends(SqlSession& sql, const std::string& app) {
  std::vector<std::string> pids;
  for (auto& row : sql.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + app +
                            "' ORDER BY pid")) {
    pids.push_back(row[0].value_or(""));
  }
  return pids;
}

// One process of bootstrap behind local-gateway (at most one: every request reaches the same
// process), started with a .env holding `db_url`; `options` go to local-gateway.
class Function {
 public:
  Function(const std::string& name, const std::string& db_url,
           std::vector<std::string> options = {})
      : gateway_(WithOneProcess(std::move(options)), {local_gateway_test::Bootstrap()},
                 {"TRELLIS_MODE=release"},
                 local_gateway_test::FunctionFolder(name, "DB_URL=" + db_url + "\n")) {
    EXPECT_FALSE(gateway_.url().empty()) << gateway_.Err();
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", gateway_.port());
    client.set_read_timeout(90, 0);
    return client;
  }
  httplib::Result Get(const std::string& path) { return Client().Get(path); }
  httplib::Result Delete(const std::string& path) { return Client().Delete(path); }
  httplib::Result Create(const std::string& title) {
    return Client().Post("/api/v1/posts/", R"({"title":")" + title + R"(","body":"b"})",
                         "application/json");
  }
  httplib::Result Update(const std::string& id, const std::string& title) {
    return Client().Put("/api/v1/posts/" + id, R"({"title":")" + title + R"("})",
                        "application/json");
  }

  // How many times a function process wrote its cold-start line.
  int ColdStarts() {
    std::string err = gateway_.Err();
    int n = 0;
    for (size_t at = err.find(" Trellis cold start\n"); at != std::string::npos;
         at = err.find(" Trellis cold start\n", at + 1)) {
      ++n;
    }
    return n;
  }

  // The function processes now running: local-gateway's children.
  std::set<std::string> Processes() {
    std::set<std::string> pids;
    std::string task_dir = "/proc/" + std::to_string(gateway_.run().pid()) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(task_dir, ec)) {
      std::ifstream children(task.path() / "children");
      for (std::string pid; children >> pid;) pids.insert(pid);
    }
    return pids;
  }

  GatewayProcess& gateway() { return gateway_; }
  std::string Log() { return gateway_.Out() + gateway_.Err(); }

 private:
  static std::vector<std::string> WithOneProcess(std::vector<std::string> options) {
    options.insert(options.begin(), {"--concurrency", "1"});
    return options;
  }

  GatewayProcess gateway_;
};

// The ID of the post in an answer {"post":{...}}; "" when there is none.
inline std::string IdOf(const std::string& body) {
  auto doc = base::ParseJson(body);
  if (!doc) return "";
  for (const auto& [key, post] : doc->members()) {
    if (key != "post") continue;
    for (const auto& [field, value] : post.members()) {
      if (field == "ID") return value.text();
    }
  }
  return "";
}

// The members of the server's error report in {"error":{...}}, name -> text, in order; empty
// when `body` is not such a document.
inline std::vector<std::pair<std::string, std::string>> ServerErrorOf(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto doc = base::ParseJson(body);
  if (!doc || doc->members().size() != 1 || doc->members()[0].first != "error") return out;
  for (const auto& [field, value] : doc->members()[0].second.members()) {
    out.emplace_back(field, value.text());
  }
  return out;
}

// Whether `body` is the rendering of a server error report: the error member with exactly the
// 17 fields in their order, and the given severity, code and message.
inline ::testing::AssertionResult IsServerError(const std::string& body, std::string_view severity,
                                                std::string_view code, std::string_view message) {
  static const char* const kFields[] = {
      "Severity",         "Code",           "Message", "Detail",     "Hint",      "Position",
      "InternalPosition", "InternalQuery",  "Where",   "SchemaName", "TableName", "ColumnName",
      "DataTypeName",     "ConstraintName", "File",    "Line",       "Routine"};
  auto fields = ServerErrorOf(body);
  if (fields.size() != 17) return ::testing::AssertionFailure() << "not a server error: " << body;
  for (size_t i = 0; i < 17; ++i) {
    if (fields[i].first != kFields[i]) {
      return ::testing::AssertionFailure()
             << "member " << i << " is " << fields[i].first << ": " << body;
    }
  }
  if (fields[0].second != severity || fields[1].second != code || fields[2].second != message) {
    return ::testing::AssertionFailure() << "another report: " << body;
  }
  return ::testing::AssertionSuccess();
}

// The body of every failure that is not the server's report (connect, network and transaction
// failures): their data is private, so the error member is an empty object.
inline constexpr std::string_view kClientErrorBody = R"({"error":{}})";

}  // namespace fault_test
