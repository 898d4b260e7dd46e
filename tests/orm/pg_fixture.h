// Test support for the storage tests against the sandbox server: a fresh database per test, psql
// for setting up and checking tables independently of the code under test, and the statements the
// server received as its own log (log_statement = 'all') records them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orm/db.h"
#include "orm/statement_log.h"
#include "support/pg_sandbox.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace orm::testing {

using testing_support::IsOk;

inline std::string SandboxVar(std::string_view name) {
  return testing_support::PgSandbox::Get().Var(name);
}

// The role the code under test connects as; psql works as the superuser, so the server log tells
// the two apart.
inline constexpr std::string_view kAppUser = "posts_trust";

// Runs `sql` with psql as the superuser on `database` (optionally as `role` through SET ROLE, so
// that what it creates belongs to that role). Returns the unaligned, tuples-only output; throws on
// any failure.
inline std::string Psql(const std::string& database, const std::string& sql,
                        const std::string& role = "") {
  testing_support::TempDir dir;
  std::string file = dir.Path("input.sql");
  {
    std::ofstream out(file);
    if (!role.empty()) out << "SET ROLE " << role << ";\n";
    out << sql << "\n";
  }
  std::string command = SandboxVar("BIN") + "/psql -X -q -A -t -v ON_ERROR_STOP=1 -h '" +
                        SandboxVar("SOCKET_DIR") + "' -p " + SandboxVar("PORT") +
                        " -U postgres -d " + database + " -f " + file + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("psql failed: " + sql + "\n" + output);
  }
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// One event of the server log for the application's sessions.
struct ServerEvent {
  std::string sql;     // the statement as the server received it
  std::string params;  // "$1 = '...', ..." when it was executed with parameters
  std::string error;   // the server's error message when it rejected the statement
};

// The server log from the moment of creation (or of the last Take) on, read for the entries of
// one user and database.
class ServerLog {
 public:
  ServerLog(std::string database, std::string user)
      : database_(std::move(database)), user_(std::move(user)), path_(SandboxVar("LOG")) {
    offset_ = FileSize();
  }

  // The events recorded since the last call. Waits until a marker statement sent afterwards
  // shows in the log, so everything before it is there.
  std::vector<ServerEvent> Take() {
    static std::atomic<int> counter{0};
    std::string marker = "storage-log-marker-" + std::to_string(getpid()) + "-" +
                         std::to_string(counter.fetch_add(1));
    Psql(database_, "SELECT '" + marker + "'");
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = ReadFrom(offset_);
      if (text.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (text.find(marker) == std::string::npos) throw std::runtime_error("log marker not seen");
    size_t end = text.find('\n', text.find(marker));
    text.resize(end == std::string::npos ? text.size() : end + 1);
    offset_ += text.size();
    return Parse(text);
  }

 private:
  struct Entry {
    std::string level;  // LOG, ERROR, DETAIL, STATEMENT, CONTEXT, ...
    std::string text;
  };

  std::vector<ServerEvent> Parse(const std::string& text) const {
    // Entries start with the line prefix "%m [%p] %q%u@%d "; the lines of a multi-line message
    // continue with a tab the server added.
    std::vector<std::pair<std::string, std::string>> raw;  // (prefix, rest)
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("\t") && !raw.empty()) {
        raw.back().second += "\n" + line.substr(1);
        continue;
      }
      size_t bracket = line.find("] ");
      if (bracket == std::string::npos) continue;
      std::string rest = line.substr(bracket + 2);
      size_t space = rest.find(' ');
      if (space == std::string::npos) continue;
      raw.emplace_back(rest.substr(0, space), rest.substr(space + 1));
    }
    std::vector<Entry> entries;
    const std::string who = user_ + "@" + database_;
    for (auto& [who_text, rest] : raw) {
      if (who_text != who) continue;
      size_t colon = rest.find(":  ");
      if (colon == std::string::npos) continue;
      entries.push_back({rest.substr(0, colon), rest.substr(colon + 3)});
    }

    std::vector<ServerEvent> events;
    bool last_failed_pending = false;  // an ERROR waiting for its STATEMENT
    std::string pending_error;
    std::string pending_params;  // parameters a Bind failure names in its CONTEXT
    for (const Entry& e : entries) {
      if (e.level == "LOG") {
        if (e.text.starts_with("statement: ")) {
          events.push_back({e.text.substr(11), "", ""});
        } else if (e.text.starts_with("execute ")) {
          size_t colon = e.text.find(": ");
          events.push_back({e.text.substr(colon + 2), "", ""});
        }
      } else if (e.level == "DETAIL" && e.text.starts_with("parameters: ") && !events.empty()) {
        events.back().params = e.text.substr(12);
      } else if (e.level == "ERROR") {
        last_failed_pending = true;
        pending_error = e.text;
        pending_params.clear();
      } else if (e.level == "CONTEXT" && last_failed_pending &&
                 e.text.starts_with("unnamed portal parameter ")) {
        pending_params = e.text.substr(25);
      } else if (e.level == "STATEMENT" && last_failed_pending) {
        // An error while executing marks the logged statement; one at Bind time (before
        // anything was executed) stands alone.
        if (!events.empty() && events.back().sql == e.text && events.back().error.empty()) {
          events.back().error = pending_error;
        } else {
          events.push_back({e.text, pending_params, pending_error});
        }
        last_failed_pending = false;
      }
    }
    return events;
  }

  size_t FileSize() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::string ReadFrom(size_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string database_;
  std::string user_;
  std::string path_;
  size_t offset_ = 0;
};

// `sql` as Texts shows it: followed by " -- " and the parameters when there are any.
inline std::string WithParams(std::string_view sql, std::string_view params) {
  std::string out(sql);
  if (!params.empty()) out.append(" -- ").append(params);
  return out;
}

// The statements of `events` with their parameters, every timestamp in them written as <time>; a
// failed one as "ERROR <message> | <sql>".
inline std::vector<std::string> Texts(const std::vector<ServerEvent>& events) {
  static const std::regex kTimestamp(
      R"('\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,6})?[+-]\d\d(:\d\d){0,2}')");
  std::vector<std::string> out;
  for (const ServerEvent& e : events) {
    std::string text = WithParams(e.sql, std::regex_replace(e.params, kTimestamp, "<time>"));
    out.push_back(e.error.empty() ? text : "ERROR " + e.error + " | " + text);
  }
  return out;
}

// A fresh database owned by the application role, dropped at the end; a DB handle on it with the
// statement log going to a file the test can read; the server log of the application's sessions.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    database_ = "storage_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
    Psql("postgres", "CREATE DATABASE " + database_ + " OWNER " + std::string(kAppUser));
    // Parameters rejected at Bind are written into the log too (by default only their number).
    Psql("postgres", "ALTER DATABASE " + database_ + " SET log_parameter_max_length_on_error = -1");
    log_path_ = dir_.Path("statement.log");
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(log_fd_, 0);
    StatementLog::Options options;
    options.fd = log_fd_;
    statement_log_ = std::make_unique<StatementLog>(options);
    server_log_ = std::make_unique<ServerLog>(database_, std::string(kAppUser));
    auto config = testing_support::ParseIsolated(
        "host=" + SandboxVar("SOCKET_DIR") + " port=" + SandboxVar("PORT") +
        " user=" + std::string(kAppUser) + " dbname=" + database_ + " sslmode=disable");
    ASSERT_THAT(config, IsOk());
    db_ = std::make_unique<DB>(std::move(*config), *statement_log_);
  }

  void TearDown() override {
    db_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    Psql("postgres", "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  // psql on the test's database, creating objects as the application role.
  std::string Sql(const std::string& sql) { return Psql(database_, sql, std::string(kAppUser)); }

  std::vector<std::string> Sent() { return Texts(server_log_->Take()); }
  std::vector<ServerEvent> SentEvents() { return server_log_->Take(); }

  // What the statement log has written so far.
  std::string StatementLogText() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  testing_support::TempDir dir_;
  std::string database_;
  std::string log_path_;
  int log_fd_ = -1;
  std::unique_ptr<StatementLog> statement_log_;
  std::unique_ptr<ServerLog> server_log_;
  std::unique_ptr<DB> db_;
};

}  // namespace orm::testing
