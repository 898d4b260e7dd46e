// The sample events in events/ are what the gateway sends for each route of the posts API, with
// the per-request values (ids, times, the port) fixed. This test records them again through
// --save-events and compares; POSTS_UPDATE_EVENTS=1 writes them instead. It also replays each
// with `local-gateway invoke --event`.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/json_reader.h"
#include "gateway_process.h"
#include "support/temp_dir.h"

namespace local_gateway_test {
namespace {

struct Sample {
  std::string name, method, target, content_type, body;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"ping", "GET", "/prod/ping", "", ""},
      {"posts-create", "POST", "/prod/api/v1/posts/", "application/json",
       R"({"title":"Hello","body":"First post"})"},
      // {"Title": "Packed", "Body": "bin"} as MessagePack (keys are the field names): a binary
      // media type, so base64.
      {"posts-create-msgpack", "POST", "/prod/api/v1/posts/", "application/x-msgpack",
       "\x82\xa5Title\xa6Packed\xa4"
       "Body\xa3"
       "bin"},
      {"posts-list", "GET", "/prod/api/v1/posts/?limit=10", "", ""},
      {"posts-get", "GET", "/prod/api/v1/posts/1", "", ""},
      {"posts-update", "PUT", "/prod/api/v1/posts/1", "application/json",
       R"({"title":"Hello again","body":"Edited"})"},
      {"posts-delete", "DELETE", "/prod/api/v1/posts/1", "", ""},
      {"posts-list-redirect", "GET", "/prod/api/v1/posts", "", ""},
  };
  return samples;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values that differ on every request or run, made fixed.
std::string Normalize(std::string event) {
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"re("X-Forwarded-Port":(\[?)"\d+")re"), R"("X-Forwarded-Port":$1"3000")"},
      {std::regex(R"(localhost:\d+)"), "localhost:3000"},
      {std::regex(R"(Root=1-[0-9a-f]{8}-[0-9a-f]{24})"),
       "Root=1-00000000-000000000000000000000000"},
      {std::regex(R"("apiId":"[^"]*")"), R"("apiId":"abcdef1234")"},
      {std::regex(R"("extendedRequestId":"[^"]*")"), R"("extendedRequestId":"AbCdEfGhIjKlMnO=")"},
      {std::regex(R"("requestId":"[^"]*")"),
       R"("requestId":"00000000-0000-4000-8000-000000000000")"},
      {std::regex(R"("requestTime":"[^"]*")"), R"("requestTime":"01/Jan/2026:00:00:00 +0000")"},
      {std::regex(R"("requestTimeEpoch":\d+)"), R"("requestTimeEpoch":1767225600000)"},
      {std::regex(R"("resourceId":"[^"]*")"), R"("resourceId":"abc123")"},
  };
  for (const auto& [pattern, fixed] : rules) event = std::regex_replace(event, pattern, fixed);
  return event + "\n";
}

TEST(Events, SamplesAreWhatTheGatewaySendsAndReplay) {
  testing_support::TempDir dir;
  std::string saved = dir.Path("saved");
  GatewayProcess gw(
      {"--template", std::string(std::getenv("POSTS_SOURCE_DIR")) + "/deploy/template.yaml",
       "--save-events", saved},
      {TestFunction()});
  ASSERT_FALSE(gw.url().empty()) << gw.Err();
  httplib::Client client("127.0.0.1", gw.port());
  client.set_url_encode(false);
  client.set_keep_alive(true);  // no "Connection: close" in the samples
  for (const Sample& s : Samples()) {
    httplib::Headers headers = {{"Host", "localhost:" + std::to_string(gw.port())},
                                {"User-Agent", "curl/8.5.0"},
                                {"Accept", "*/*"}};
    httplib::Request req;
    req.method = s.method;
    req.path = s.target;
    req.headers = headers;
    if (!s.content_type.empty()) req.set_header("Content-Type", s.content_type);
    req.body = s.body;
    auto res = client.send(req);
    ASSERT_TRUE(res) << s.name;
    EXPECT_EQ(res->status, 200) << s.name;
  }
  // One file per request, in order, named by number, method and request id.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(saved))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), Samples().size());

  std::string events_dir = std::string(std::getenv("POSTS_SOURCE_DIR")) + "/events";
  bool update = std::getenv("POSTS_UPDATE_EVENTS") != nullptr;
  for (size_t i = 0; i < files.size(); ++i) {
    const Sample& s = Samples()[i];
    EXPECT_TRUE(std::regex_match(
        files[i].filename().string(),
        std::regex(fmt::format("{:06}-{}-[0-9a-f-]{{36}}\\.json", i + 1, s.method))))
        << files[i];
    std::string event = ReadFile(files[i]);
    ASSERT_TRUE(base::ParseJson(event).has_value()) << files[i];
    std::string sample_file = events_dir + "/" + s.name + ".json";
    if (update) {
      std::ofstream(sample_file, std::ios::binary) << Normalize(event);
      continue;
    }
    EXPECT_EQ(ReadFile(sample_file), Normalize(event))
        << sample_file << " is out of date: run this test with POSTS_UPDATE_EVENTS=1";

    // Replayed, the function receives the sample as it is (the test function echoes its event).
    ChildRun run(BuildDir() + "/local-gateway",
                 {"invoke", "--event", sample_file, "--", TestFunction()});
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Err();
    auto document = base::ParseJson(run.Out());
    ASSERT_TRUE(document.has_value()) << run.Out();
    std::string body;
    for (const auto& [k, v] : document->members()) {
      if (k == "body") body = v.text();
    }
    EXPECT_EQ(body, ReadFile(sample_file)) << s.name;
  }
}

// The ping sample through the real function.
TEST(Events, PingSampleReplaysThroughTheBootstrap) {
  std::string db_url = SandboxDbUrl();
  ASSERT_FALSE(db_url.empty()) << "the PostgreSQL sandbox is not running";
  ChildRun run(
      BuildDir() + "/local-gateway",
      {"invoke", "--event", std::string(std::getenv("POSTS_SOURCE_DIR")) + "/events/ping.json",
       "--", Bootstrap()},
      {"DB_URL=" + db_url, "TRELLIS_MODE=release"}, "", FunctionFolder("events_ping", ""));
  int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Err();
  EXPECT_NE(run.Out().find(R"("statusCode":200)"), std::string::npos) << run.Out();
  EXPECT_NE(run.Out().find(R"(\"message\":\"pong\")"), std::string::npos) << run.Out();
}

}  // namespace
}  // namespace local_gateway_test
