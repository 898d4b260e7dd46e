// Hostile request bodies through local-gateway and bootstrap on a database of the test's own:
// bodies that nest hundreds of thousands of levels deep, YAML alias bombs, and bodies of every
// media type as large as an event can carry. Every request must get its documented answer (none
// lost to a crashed or stopped function), and no function process may reach 64 MiB of resident
// memory (its VmHWM), Lambda's 128 MB with room to spare: first for each body alone (in a new
// process each), then with all of them sent at once from two clients.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "load/answers.h"
#include "load/process_memory.h"
#include "local_gateway/gateway_process.h"
#include "orm/pg_fixture.h"

namespace load_test {
namespace {

constexpr long kMaxPeakKiB = 64 * 1024;
constexpr int kClients = 2;
constexpr int kRounds = 1;
// local-gateway refuses an event over Lambda's 6,291,456 bytes; the bodies stay below it with
// room for the rest of the event.
constexpr size_t kMaxEscapedBody = 6'200'000;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine say nothing about the function's own needs.
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

struct HostileCase {
  std::string name;
  std::string content_type;
  std::string body;
  int status;           // the documented answer
  std::string title;    // for a 201: the Title bound
  bool binary = false;  // travels base64-encoded (a binary media type)
};

// The bytes `body` takes in the event: JSON string escapes, or base64.
size_t EventBytes(const HostileCase& c) {
  if (c.binary) return (c.body.size() + 2) / 3 * 4;
  size_t n = 0;
  for (unsigned char ch : c.body) {
    n += ch == '"' || ch == '\\' || ch == '\n' || ch == '\r' || ch == '\t' ? 2 : ch < 0x20 ? 6 : 1;
  }
  return n;
}

std::string Times(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `head`, then `unit(i)` for i = 0, 1, ... while the whole stays within `budget` bytes, then
// `tail`.
std::string Fill(std::string head, const std::function<std::string(size_t)>& unit,
                 std::string_view tail, size_t budget) {
  std::string out = std::move(head);
  for (size_t i = 0;; ++i) {
    std::string next = unit(i);
    if (out.size() + next.size() + tail.size() > budget) break;
    out += next;
  }
  out += tail;
  return out;
}

std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::vector<HostileCase> Cases() {
  constexpr std::string_view kToml = "application/toml";
  constexpr std::string_view kYaml = "application/x-yaml";
  constexpr std::string_view kXml = "application/xml";
  constexpr std::string_view kMsgpack = "application/x-msgpack";
  constexpr std::string_view kJson = "application/json";
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  // Bodies of plain text take one event byte per body byte; those with quotes or line breaks
  // are cut shorter so that their escaped form fits.
  constexpr size_t kBig = 5'900'000;
  std::string anchored(100'000, 'x');
  std::vector<HostileCase> cases = {
      // Nesting far beyond any limit, in a few hundred kilobytes.
      {"TOML dotted key 200,000 levels deep", std::string(kToml),
       "a" + Times(".a", 200'000) + " = 1\n", 400, ""},
      {"TOML table header 200,000 levels deep", std::string(kToml),
       "[" + Times("a.", 200'000) + "a]\ntitle = 't'\n", 400, ""},
      {"TOML inline tables 100,000 levels deep", std::string(kToml),
       "a = " + Times("{b = ", 100'000) + "1" + Times("}", 100'000) + "\n", 400, ""},
      {"TOML arrays 200,000 levels deep", std::string(kToml),
       "a = " + Times("[", 200'000) + Times("]", 200'000) + "\n", 400, ""},
      {"YAML flow sequences 200,000 levels deep", std::string(kYaml),
       Times("[", 200'000) + Times("]", 200'000), 400, ""},
      {"YAML flow mappings 100,000 levels deep", std::string(kYaml),
       "title: " + Times("{a: ", 100'000) + "b" + Times("}", 100'000) + "\n", 400, ""},
      // libyaml works in proportion to the nesting for every token: minutes at 10,000 levels.
      {"YAML 6 MB flow sequence 9,999 levels deep", std::string(kYaml),
       Times("[", 9'999) + Times("1,", 2'900'000) + "1" + Times("]", 9'999), 400, ""},
      {"XML elements 100,000 levels deep", std::string(kXml),
       Times("<a>", 100'000) + Times("</a>", 100'000), 400, ""},
      {"MessagePack arrays 400,000 levels deep", std::string(kMsgpack),
       Times("\x91", 400'000) + "\xc0", 400, "", true},
      // 100 KB anchored once and aliased 20,000 times: gigabytes if each alias were a copy.
      {"YAML alias bomb", std::string(kYaml),
       "a: &a " + anchored + "\n" +
           Fill(
               "", [](size_t i) { return "k" + std::to_string(i) + ": *a\n"; }, "", 250'000) +
           "title: *a\n",
       201, anchored},
      // As large as an event carries, the bulk in what the fields do not need.
      {"TOML 6 MB of keys (beyond the node budget)", std::string(kToml),
       Fill(
           "", [](size_t i) { return "k" + std::to_string(i) + " = 'v'\n"; }, "title = 't'\n",
           kBig * 10 / 11),
       400, ""},
      {"TOML 6 MB string beside the title", std::string(kToml),
       "x = '" + std::string(kBig, 'a') + "'\ntitle = 't'\n", 201, "t"},
      {"YAML 6 MB of keys", std::string(kYaml),
       Fill(
           "", [](size_t i) { return "k" + std::to_string(i) + ": v\n"; }, "title: t\n",
           kBig * 9 / 10),
       201, "t"},
      {"YAML 6 MB flow mapping of keys", std::string(kYaml),
       Fill(
           "{", [](size_t i) { return std::to_string(i) + ","; }, "title: t}", kBig),
       201, "t"},
      {"XML 6 MB of elements", std::string(kXml),
       Fill(
           "<r>", [](size_t) { return "<x a='1'>1</x>"; }, "<Title>t</Title></r>", kBig),
       201, "t"},
      {"XML 6 MB of distinct names (beyond the parser's budget)", std::string(kXml),
       Fill(
           "<r>", [](size_t i) { return "<n" + std::to_string(i) + "/>"; }, "</r>", kBig),
       400, ""},
      {"MessagePack 4.5 MB map", std::string(kMsgpack),
       "\xdf" + BigEndian32(2'200'001) + Times("\xc0\xc0", 2'200'000) + "\xa5Title\xa1t", 201, "t",
       true},
      {"form 6 MB of pairs", std::string(kForm),
       Fill(
           "", [](size_t i) { return "k" + std::to_string(i) + "=v&"; }, "Title=t", kBig),
       201, "t"},
      {"multipart 6 MB part beside the title", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + std::string(kBig, 'a') +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nt\r\n--XyZ--\r\n",
       201, "t"},
      {"multipart 6 MB of parts", "multipart/form-data; boundary=XyZ",
       Fill(
           "",
           [](size_t i) {
             return "--XyZ\r\nContent-Disposition: form-data; name=\"k" + std::to_string(i) +
                    "\"\r\n\r\n" + std::string(10'000, 'v') + "\r\n";
           },
           "--XyZ\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nt\r\n--XyZ--\r\n",
           kBig * 9 / 10),
       201, "t"},
      {"JSON 3 MB array of zeros", std::string(kJson), "[" + Times("0,", 1'500'000) + "0]", 400,
       ""},
      {"JSON 6 MB object of members", std::string(kJson),
       Fill(
           "{", [](size_t i) { return "\"k" + std::to_string(i) + "\":0,"; }, "\"title\":\"t\"}",
           kBig * 3 / 4),
       201, "t"},
      {"text/plain 6 MB (not read)", "text/plain", std::string(kBig, 'a'), 201, ""},
  };
  return cases;
}

// The highest peak (VmHWM) among the children of `parent`, in KiB.
long HighestPeak(pid_t parent) {
  long highest = -1;
  for (pid_t pid : ChildrenOf(parent)) highest = std::max(highest, StatusKiB(pid, "VmHWM"));
  return highest;
}

class HostileBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = "hostile_" + std::to_string(::getpid());
    orm::testing::Psql("postgres", "CREATE DATABASE " + database_ + " OWNER " +
                                       std::string(orm::testing::kAppUser));
    std::string db_url = "postgres://" + std::string(orm::testing::kAppUser) + "@/" + database_ +
                         "?host=" + orm::testing::SandboxVar("SOCKET_DIR") +
                         "&port=" + orm::testing::SandboxVar("PORT") + "&sslmode=disable";
    folder_ = local_gateway_test::FunctionFolder("hostile", "DB_URL=" + db_url + "\n");
  }

  void TearDown() override {
    orm::testing::Psql("postgres", "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  // local-gateway running up to `concurrency` function processes.
  std::unique_ptr<local_gateway_test::GatewayProcess> StartGateway(int concurrency) {
    auto gateway = std::make_unique<local_gateway_test::GatewayProcess>(
        std::vector<std::string>{"--concurrency", std::to_string(concurrency),
                                 "--binary-media-types", "application/x-msgpack"},
        std::vector<std::string>{local_gateway_test::Bootstrap()},
        std::vector<std::string>{"TRELLIS_MODE=release"}, folder_);
    EXPECT_FALSE(gateway->url().empty()) << gateway->Err();
    return gateway;
  }

  std::string database_;
  std::string folder_;
};

httplib::Result Send(int port, const HostileCase& c) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(120, 0);
  http.set_write_timeout(120, 0);
  return http.Post("/api/v1/posts/", c.body, c.content_type.c_str());
}

// What is wrong with the answer to `c`, or "".
std::string AnswerError(const HostileCase& c, const httplib::Result& r) {
  if (!r) return "no answer (httplib error " + std::to_string(static_cast<int>(r.error())) + ")";
  if (r->status != c.status) {
    return "status " + std::to_string(r->status) + ", " + std::to_string(c.status) +
           " documented; body " + r->body.substr(0, 200);
  }
  if (c.status == 400) return r->body == R"({"error":{}})" ? "" : "body " + r->body.substr(0, 200);
  auto doc = base::ParseJson(r->body);
  if (!doc) return "the answer is no JSON";
  const JsonValue* post = OnlyMember(*doc, "post");
  std::uint64_t id = 0;
  if (post == nullptr) return "not a one-member object \"post\"";
  if (std::string why = PostShapeError(*post, id); !why.empty()) return why;
  if (TextOf(*post).title != c.title) return "the post's Title is not what the body holds";
  return "";
}

TEST_F(HostileBodies, EveryBodyIsAnsweredAndNoFunctionReaches64MiB) {
  const std::vector<HostileCase> cases = Cases();
  for (const HostileCase& c : cases) {
    ASSERT_LE(EventBytes(c), kMaxEscapedBody) << c.name << ": the body would not fit an event";
  }

  // One at a time, each to a new function process: its peak is the one this body gave.
  for (const HostileCase& c : cases) {
    auto gateway = StartGateway(1);
    auto r = Send(gateway->port(), c);
    EXPECT_EQ(AnswerError(c, r), "") << c.name << "\n" << gateway->Err().substr(0, 2000);
    long peak = HighestPeak(gateway->run().pid());
    std::printf("hostile: %-56s %8zu bytes: %d, function peak %6ld KiB\n", c.name.c_str(),
                c.body.size(), r ? r->status : 0, peak);
    if (kMemoryChecked) {
      EXPECT_LT(peak, kMaxPeakKiB) << c.name;
    }
  }

  // Then all of them at once from every client, each in an order of its own, on a connection of
  // its own.
  auto gateway = StartGateway(kClients);
  const pid_t gateway_pid = gateway->run().pid();
  std::atomic<int> answered{0};
  std::vector<std::vector<std::string>> faults(kClients);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      httplib::Client http("127.0.0.1", gateway->port());
      http.set_keep_alive(true);
      http.set_read_timeout(120, 0);
      http.set_write_timeout(120, 0);
      std::mt19937 rng(static_cast<std::uint32_t>(k + 1));
      for (int round = 0; round < kRounds; ++round) {
        std::vector<size_t> order(cases.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
          const HostileCase& c = cases[i];
          auto r = http.Post("/api/v1/posts/", c.body, c.content_type.c_str());
          if (std::string why = AnswerError(c, r); !why.empty()) {
            faults[k].push_back(c.name + ": " + why);
          } else {
            ++answered;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& list : faults) {
    for (const std::string& f : list) ADD_FAILURE() << f;
  }
  EXPECT_EQ(answered.load(), kClients * kRounds * static_cast<int>(cases.size()))
      << "requests not answered as documented (above)\n"
      << gateway->Err().substr(0, 4000);

  // The peak of every function process that served.
  std::vector<pid_t> functions = ChildrenOf(gateway_pid);
  EXPECT_FALSE(functions.empty());
  for (pid_t pid : functions) {
    long peak = StatusKiB(pid, "VmHWM");
    std::printf("hostile: all at once: function pid %d: peak %ld KiB\n", pid, peak);
    if (kMemoryChecked) {
      EXPECT_GT(peak, 0);
      EXPECT_LT(peak, kMaxPeakKiB) << "function pid " << pid;
    }
  }
  if (!kMemoryChecked) std::printf("hostile: peak not checked: built with AddressSanitizer\n");
}

}  // namespace
}  // namespace load_test
