// One client thread of the load test: its keep-alive connection, the mix of requests it sends,
// what it expects of each answer, and its model of the posts it created.
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "load/answers.h"

namespace load_test {

// Each client keeps at most this many live posts of its own, so list answers stay a steady size
// once warmed up (a growing list would grow the function's buffers for a good reason).
constexpr size_t kLiveCap = 25;

// The exact Content-Type every JSON answer must carry; Expect compares it as a whole string, so a
// missing charset or other spacing is a fault.
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// The body expected of every 500 and 400 answer in the mix; only the "abc" read and delete are
// checked another way.
constexpr std::string_view kNoError = R"({"error":{}})";
constexpr std::string_view kDeleted = R"({"message":"Post deleted successfully"})";
// Ends in a slash, so Path only appends the decimal id.
constexpr std::string_view kPosts = "/api/v1/posts/";

// The order must match kOps row by row, because Info indexes kOps by the enum's value.
enum class Op {
  kCreateJson,
  kCreateForm,
  kList,
  kRead,
  kUpdateJson,
  kUpdateForm,
  kDelete,
  kReadDeleted,
  kUpdateDeleted,
  kDeleteDeleted,
  kReadMissing,
  kPing,
  kBadJsonCreate,
  kBadJsonUpdate,
  kReadAbc,
  kUpdateAbc,
  kDeleteAbc,
  kUnknownRoute,
};

struct OpInfo {
  Op op;
  // The weights sum to exactly 1000, so Pick's roll from 0 to 999 always falls inside the table.
  int weight;  // per thousand
  std::string_view name;
  // Expect turns any other status into a fault.
  int status;  // the documented answer
};

constexpr std::array<OpInfo, 18> kOps = {{
    {Op::kCreateJson, 200, "create, JSON body", 201},
    {Op::kCreateForm, 60, "create, form body", 201},
    {Op::kList, 40, "list", 200},
    {Op::kRead, 170, "read by id", 200},
    {Op::kUpdateJson, 130, "update, JSON body", 200},
    {Op::kUpdateForm, 30, "update, form body", 200},
    {Op::kDelete, 120, "delete", 200},
    {Op::kReadDeleted, 50, "read a deleted id", 500},
    {Op::kUpdateDeleted, 15, "update a deleted id", 500},
    {Op::kDeleteDeleted, 15, "delete a deleted id again", 200},
    {Op::kReadMissing, 10, "read an id never created", 500},
    {Op::kPing, 80, "ping", 200},
    {Op::kBadJsonCreate, 15, "create, malformed JSON", 400},
    {Op::kBadJsonUpdate, 15, "update, malformed JSON", 400},
    {Op::kReadAbc, 15, "read id abc", 500},
    {Op::kUpdateAbc, 10, "update id abc", 500},
    {Op::kDeleteAbc, 10, "delete id abc", 500},
    {Op::kUnknownRoute, 15, "unknown route", 404},
}};

// Valid only while kOps lists the ops in enum order.
inline const OpInfo& Info(Op op) { return kOps[static_cast<size_t>(op)]; }

// Texts that exercise escaping on every path: JSON and form encoding on the way in, the JSON
// writer's HTML, control and line-separator escapes on the way out.
constexpr std::array<std::string_view, 10> kPieces = {
    "plain words",  "<a&b>",     "\"quoted\" \\ slash",   "tab\there",
    "line\nfeed\r", "ünïcødé €", "\xF0\x9D\x84\x9E clef", "\xE2\x80\xA8sep",
    "100% + = & ?", "",
};

// Only the status, Content-Type header and body that the checks need, copied out of the httplib
// result.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One client thread: its own keep-alive connection, its own posts (created, updated and deleted
// only by it, so what it expects of them is exact), and its tally.
class LoadClient {
 public:
  // Each client gets its own seed (the test passes seed + number), so one seed repeats every
  // client's sequence of requests and texts.
  LoadClient(int number, int port, std::uint32_t seed)
      : number_(number), http_("127.0.0.1", port), rng_(seed) {
    http_.set_keep_alive(true);
    // A 60-second read timeout; a slower answer comes back as a failed Result and is counted as a
    // fault.
    http_.set_read_timeout(60, 0);
  }

  // Takes request numbers from `next` until `end` and sends one request for each: a list when
  // `lists` is set, else a random one.
  void Run(std::atomic<int>& next, int end, bool lists) {
    while (next.fetch_add(1) < end) Perform(lists ? Op::kList : Pick());
  }

  // Only this client writes these posts, so the text stored here is what a read, the list and the
  // table must show.
  std::map<std::uint64_t, PostText> live;     // created here, not deleted: the last text seen
  std::map<std::uint64_t, PostText> deleted;  // deleted here: the text at deletion
  std::vector<std::uint64_t> created;         // every id a 201 gave
  // Keys point into kOps' static names, so the views stay valid for the program's life.
  std::map<std::string_view, int> by_op;
  std::map<int, int> by_status;
  // fault_count counts every fault; only the first 10 are kept here.
  std::vector<std::string> faults;  // the first few
  int fault_count = 0;

 private:
  // Walks the cumulative weights. For example, a roll of 275 drops to 75 after create JSON (200),
  // to 15 after create form (60), and 15 < 40 picks a list.
  Op Pick() {
    int roll = static_cast<int>(rng_() % 1000);
    for (const OpInfo& info : kOps) {
      if (roll < info.weight) return info.op;
      roll -= info.weight;
    }
    // Reached only if the weights sum to less than 1000.
    return Op::kPing;
  }

  // Swaps the op for one whose preconditions hold before looking up its info, so the tally and
  // expected status follow the op actually sent.
  void Perform(Op op) {
    bool creates = op == Op::kCreateJson || op == Op::kCreateForm;
    bool needs_live = op == Op::kRead || op == Op::kUpdateJson || op == Op::kUpdateForm ||
                      op == Op::kDelete || op == Op::kBadJsonUpdate;
    bool needs_deleted =
        op == Op::kReadDeleted || op == Op::kUpdateDeleted || op == Op::kDeleteDeleted;
    // A create at the cap becomes a delete, keeping live at 25 posts or fewer; since live is then
    // non-empty, the next check cannot undo it.
    if (creates && live.size() >= kLiveCap) op = Op::kDelete;
    // Ops that pick a live post create one instead when none exists, because AnyOf needs a
    // non-empty map.
    if (needs_live && live.empty()) op = Op::kCreateJson;
    // With nothing deleted yet, a ping stands in.
    if (needs_deleted && deleted.empty()) op = Op::kPing;
    const OpInfo& info = Info(op);
    switch (op) {
      case Op::kCreateJson:
      case Op::kCreateForm:
        return Create(info);
      case Op::kList:
        return List(info);
      case Op::kRead: {
        std::uint64_t id = AnyOf(live);
        auto doc = Expect(info, "GET", Path(id), Send("GET", Path(id)));
        // The read must show the text last committed for this id.
        if (doc) CheckPost(info, Path(id), *doc, id, live[id]);
        return;
      }
      case Op::kUpdateJson:
      case Op::kUpdateForm:
        return Update(info);
      case Op::kDelete: {
        std::uint64_t id = AnyOf(live);
        // The post moves to deleted only on the exact success body. A failed delete leaves it in
        // live.
        if (ExpectExactly(info, "DELETE", Path(id), Send("DELETE", Path(id)), kDeleted)) {
          deleted[id] = live[id];
          live.erase(id);
        }
        return;
      }
      case Op::kReadDeleted: {
        std::string path = Path(AnyOf(deleted));
        // The void cast lets one statement both check the answer and leave this void function.
        return (void)ExpectExactly(info, "GET", path, Send("GET", path), kNoError);
      }
      case Op::kUpdateDeleted: {
        std::string path = Path(AnyOf(deleted));
        return (void)ExpectExactly(info, "PUT", path,
                                   Send("PUT", path, R"({"title":"back"})", kJson), kNoError);
      }
      case Op::kDeleteDeleted: {
        std::string path = Path(AnyOf(deleted));
        return (void)ExpectExactly(info, "DELETE", path, Send("DELETE", path), kDeleted);
      }
      case Op::kReadMissing: {
        // The id is between 9,000,000,000,000 and 9,000,000,000,999.
        std::string path = Path(9'000'000'000'000 + rng_() % 1000);
        return (void)ExpectExactly(info, "GET", path, Send("GET", path), kNoError);
      }
      case Op::kPing:
        return (void)ExpectExactly(info, "GET", "/ping", Send("GET", "/ping"),
                                   R"({"message":"pong"})");
      case Op::kBadJsonCreate:
        return (void)ExpectExactly(
            info, "POST", std::string(kPosts),
            Send("POST", std::string(kPosts), R"({"title":"cut","body":)", "application/json"),
            kNoError);
      case Op::kBadJsonUpdate: {
        // The post keeps its text; the final check against the table shows it.
        std::string path = Path(AnyOf(live));
        return (void)ExpectExactly(info, "PUT", path,
                                   Send("PUT", path, R"({"title":"changed",)", "application/json"),
                                   kNoError);
      }
      case Op::kReadAbc:
      case Op::kDeleteAbc: {
        std::string method = op == Op::kReadAbc ? "GET" : "DELETE";
        std::string path = std::string(kPosts) + "abc";
        // A failed status or parse is already faulted inside Expect.
        if (auto doc = Expect(info, method, path, Send(method, path))) {
          // invalid_text_representation: "abc" is no bigint.
          if (std::string why = ServerErrorAnswerError(*doc, "22P02"); !why.empty()) {
            Fault(method + " " + path, why, "");
          }
        }
        return;
      }
      case Op::kUpdateAbc: {
        std::string path = std::string(kPosts) + "abc";
        return (void)ExpectExactly(
            info, "PUT", path, Send("PUT", path, R"({"title":"x"})", "application/json"), kNoError);
      }
      case Op::kUnknownRoute: {
        std::string path = "/api/v1/unknown/" + std::to_string(rng_() % 100);
        // Not through Expect, because this answer is plain text, not JSON; status and body are
        // checked together below.
        auto answer = Send("GET", path);
        Count(info, answer);
        if (answer && (answer->status != 404 || answer->body != "404 page not found")) {
          Fault("GET " + path, "status " + std::to_string(answer->status), answer->body);
        }
        return;
      }
    }
  }

  void Create(const OpInfo& info) {
    PostText text{NewTitle(), NewBody()};
    // One create in five sends no body at all, expecting the stored body to be empty.
    bool title_only = rng_() % 5 == 0;
    if (title_only) text.body.clear();
    std::string payload, type;
    if (info.op == Op::kCreateJson) {
      // Member names in any letter case bind; the order of the members does not matter.
      static constexpr std::array<std::array<std::string_view, 2>, 3> kNames = {
          {{"title", "body"}, {"Title", "Body"}, {"TITLE", "bOdY"}}};
      // The body member is written before the title, and left out when title_only is set.
      const auto& names = kNames[rng_() % kNames.size()];
      payload = "{";
      AppendMember(payload, names[1], text.body, title_only);
      AppendMember(payload, names[0], text.title, false);
      payload += "}";
      // Sends the content type with or without a charset at random.
      type = rng_() % 2 ? "application/json" : std::string(kJson);
    } else {
      // The form keys are capitalized.
      payload = FormPair("Title", text.title);
      if (!title_only) payload += "&" + FormPair("Body", text.body);
      type = kForm;
    }
    auto doc =
        Expect(info, "POST", std::string(kPosts), Send("POST", std::string(kPosts), payload, type));
    if (!doc) return;
    std::uint64_t id = 0;
    // The 0 passed as the expected id leaves any id acceptable; the id given back lands in `id`.
    if (std::string why = PostAnswerError(*doc, 0, text, id); !why.empty()) {
      Fault("POST " + std::string(kPosts), why, "");
    }
    // Without an id there is nothing to track.
    if (id == 0) return;
    // Catches a repeat within this client only; the test compares ids across all clients after the
    // run.
    if (live.contains(id) || deleted.contains(id))
      Fault("POST", "id " + std::to_string(id) + " given twice", "");
    live[id] = text;
    created.push_back(id);
  }

  // Builds the expected text before sending: each non-empty new field replaces the stored one.
  // NewBody can return "", so even variants 0 and 2 may leave the body as it was.
  void Update(const OpInfo& info) {
    std::uint64_t id = AnyOf(live);
    PostText want = live[id];
    // Both fields, one of them, or none: an empty or missing field keeps the stored value.
    int variant = static_cast<int>(rng_() % 4);
    std::string title = variant == 0 || variant == 1 ? NewTitle() : "";
    std::string body = variant == 0 || variant == 2 ? NewBody() : "";
    if (!title.empty()) want.title = title;
    if (!body.empty()) want.body = body;
    std::string payload, type;
    if (info.op == Op::kUpdateJson) {
      payload = "{";
      // Variant 3 omits the title member half the time and otherwise sends it as an empty string.
      // An empty body member is always sent.
      AppendMember(payload, "title", title, variant == 3 && rng_() % 2);
      AppendMember(payload, "body", body, false);
      payload += "}";
      type = "application/json";
    } else {
      // The form always carries both keys, possibly with empty values.
      payload = FormPair("Title", title) + "&" + FormPair("Body", body);
      type = kForm;
    }
    auto doc = Expect(info, "PUT", Path(id), Send("PUT", Path(id), payload, type));
    if (!doc) return;
    live[id] = want;  // the update is committed once it answers 200
    CheckPost(info, Path(id), *doc, id, want);
  }

  void List(const OpInfo& info) {
    auto doc = Expect(info, "GET", std::string(kPosts), Send("GET", std::string(kPosts)));
    if (!doc) return;
    // OnlyMember returns nullptr unless the object's single member is "posts", per the fault text
    // below.
    const JsonValue* posts = OnlyMember(*doc, "posts");
    if (posts == nullptr || posts->type() != JsonValue::Type::kArray) {
      return Fault("GET list", "not a one-member object \"posts\" holding an array", "");
    }
    std::map<std::uint64_t, PostText> listed;
    for (const JsonValue& post : posts->items()) {
      std::uint64_t id = 0;
      // A malformed post stops the check, since its id and text cannot be trusted.
      if (std::string why = PostShapeError(post, id); !why.empty())
        return Fault("GET list", why, "");
      // A repeated id is a fault, but the loop goes on.
      if (!listed.emplace(id, TextOf(post)).second) Fault("GET list", "ID listed twice", "");
    }
    // Other clients' posts change concurrently; this client's own are exact.
    for (const auto& [id, text] : live) {
      auto it = listed.find(id);
      // Each live post must appear with exactly the text last committed.
      if (it == listed.end() || it->second != text) {
        Fault("GET list", "live post " + std::to_string(id) + " missing or different", "");
      }
    }
    for (const auto& [id, text] : deleted) {
      if (listed.contains(id))
        Fault("GET list", "deleted post " + std::to_string(id) + " listed", "");
    }
  }

  // Sends one request on this client's connection.
  std::optional<Answer> Send(std::string_view method, const std::string& path,
                             const std::string& body = "", std::string_view type = "") {
    // Any method other than GET, POST or PUT is sent as DELETE.
    httplib::Result r = method == "GET" ? http_.Get(path.c_str())
                        : method == "POST"
                            ? http_.Post(path.c_str(), body, std::string(type).c_str())
                        : method == "PUT" ? http_.Put(path.c_str(), body, std::string(type).c_str())
                                          : http_.Delete(path.c_str());
    // A transport failure is a fault with no status; Count then tallies the op but no status.
    if (!r) {
      Fault(std::string(method) + " " + path,
            "no answer (httplib error " + std::to_string(static_cast<int>(r.error())) + ")", "");
      return std::nullopt;
    }
    return Answer{r->status, r->get_header_value("Content-Type"), r->body};
  }

  void Count(const OpInfo& info, const std::optional<Answer>& answer) {
    ++by_op[info.name];
    if (answer) ++by_status[answer->status];
  }

  // Counts the answer and checks its status and that its body is one JSON document; returns it.
  std::optional<JsonValue> Expect(const OpInfo& info, std::string_view method,
                                  const std::string& path, const std::optional<Answer>& answer) {
    // Counts before any check, so every request sent shows in by_op.
    Count(info, answer);
    if (!answer) return std::nullopt;
    std::string request = std::string(method) + " " + path;
    if (answer->status != info.status) {
      Fault(request,
            "status " + std::to_string(answer->status) + ", not " + std::to_string(info.status),
            answer->body);
      return std::nullopt;
    }
    // A wrong Content-Type is a fault, but the body is still parsed and returned.
    if (answer->content_type != kJson) Fault(request, "Content-Type " + answer->content_type, "");
    size_t consumed = 0;
    auto doc = base::ParseJson(answer->body, &consumed);
    // `consumed` shorter than the body means trailing text after one valid document.
    if (!doc || consumed != answer->body.size()) {
      Fault(request, "the body is not one JSON document", answer->body);
      return std::nullopt;
    }
    return std::move(*doc);
  }

  bool ExpectExactly(const OpInfo& info, std::string_view method, const std::string& path,
                     const std::optional<Answer>& answer, std::string_view body) {
    // When Expect returns a value, `answer` holds an answer, so dereferencing it below is valid.
    if (!Expect(info, method, path, answer)) return false;
    if (answer->body == body) return true;
    Fault(std::string(method) + " " + path, "unexpected body", answer->body);
    return false;
  }

  void CheckPost(const OpInfo& info, const std::string& path, const JsonValue& doc,
                 std::uint64_t id, const PostText& want) {
    std::uint64_t got = 0;
    if (std::string why = PostAnswerError(doc, id, want, got); !why.empty()) {
      Fault(std::string(info.name) + " " + path, why, "");
    }
  }

  void Fault(const std::string& request, const std::string& why, const std::string& body) {
    // Keeps the first 10 messages, each body cut to its first 300 bytes.
    if (++fault_count <= 10) {
      faults.push_back("client " + std::to_string(number_) + ": " + request + ": " + why +
                       (body.empty() ? "" : " | " + body.substr(0, 300)));
    }
  }

  // Precondition: `posts` is non-empty, or the modulo divides by zero; Perform guarantees it. With
  // 3 posts and a draw of 7, 7 % 3 = 1 picks the second-smallest id.
  std::uint64_t AnyOf(const std::map<std::uint64_t, PostText>& posts) {
    auto it = posts.begin();
    std::advance(it, rng_() % posts.size());
    return it->first;
  }

  static std::string Path(std::uint64_t id) { return std::string(kPosts) + std::to_string(id); }

  // Client number plus serial makes every title this client writes unique; client 2's fifth title
  // might read "c2-5 <a&b>".
  std::string NewTitle() {
    return "c" + std::to_string(number_) + "-" + std::to_string(++serial_) + " " +
           std::string(kPieces[rng_() % kPieces.size()]);
  }
  // Between 0 and 11 pieces, each followed by a space, so a non-empty body always ends in a space
  // and a zero draw gives "".
  std::string NewBody() {
    std::string body;
    for (int n = static_cast<int>(rng_() % 12); n > 0; --n) {
      body += kPieces[rng_() % kPieces.size()];
      body += ' ';
    }
    return body;
  }

  void AppendMember(std::string& out, std::string_view name, const std::string& value, bool skip) {
    if (skip) return;
    // A size above 1 means a member already follows the "{", so a comma is needed.
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, name, false);
    out += ':';
    // The flag for the value varies at random per call; member names always pass false.
    base::AppendJsonString(out, value, rng_() % 2 == 0);
  }
  // Only the value is escaped; keys here are plain letters.
  static std::string FormPair(std::string_view key, const std::string& value) {
    std::string out(key);
    out += '=';
    base::AppendQueryEscape(out, value);
    return out;
  }

  int number_;
  httplib::Client http_;
  std::mt19937 rng_;
  // Counts titles made by NewTitle and is never reset.
  int serial_ = 0;
};

}  // namespace load_test
