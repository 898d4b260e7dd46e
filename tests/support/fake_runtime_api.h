// A fake Lambda Runtime API for tests: a real HTTP server on a loopback port that hands out queued
// events and records what the function posts back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// `text` as the inside of a JSON string, for texts whose only bytes to escape are quote and
// backslash (test bodies and the JSON documents they carry).
inline std::string QuotedInJson(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct FakeEvent {
  std::string request_id;
  std::string payload;
  // Headers of the next-event answer besides the request id; a deadline is added unless given
  // (set "Lambda-Runtime-Deadline-Ms" to "" to leave it out).
  std::map<std::string, std::string> headers;
};

struct PostedResult {
  std::string request_id;
  bool is_error = false;
  std::string body;
  std::map<std::string, std::string> headers;
};

class FakeRuntimeApi {
 public:
  FakeRuntimeApi();
  ~FakeRuntimeApi();

  // "127.0.0.1:port", the value for AWS_LAMBDA_RUNTIME_API.
  std::string address() const;

  void Push(FakeEvent event);
  // Makes the next "next" request answer with `status` (ending a runtime loop).
  void PushStatus(int status);

  // Waits until `count` results were posted or `timeout` passed; returns what was posted.
  std::vector<PostedResult> WaitForResults(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Request headers of every "next" call so far.
  std::vector<std::map<std::string, std::string>> next_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a program with extra environment variables and captures its exit status and output.
struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& working_dir = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
