// One legacy-RPC connection served over a socket pair: replies in order, net/rpc's error replies,
// unknown fields skipped, and hostile input closing the connection with a log line.
#include "lambda/rpc/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "lambda/rpc/rpc_test_support.h"
#include "support/status_matchers.h"

namespace lambda {
namespace {

using rpc_test::Hex;
using rpc_test::Msg;
using rpc_test::Str;
using testing_support::IsOk;

// ServeRpcConnection on its own thread, with the process log captured.
class Served {
 public:
  explicit Served(RpcInvokeFn invoke = {}) : invoke_(std::move(invoke)) {
    if (::pipe2(log_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    base::SetLogFd(log_pipe_[1]);
    thread_ = std::thread([this] {
      ServeRpcConnection(sockets_.server, invoke_);
      ::shutdown(sockets_.server, SHUT_RDWR);  // what closing does for the peer
    });
  }
  ~Served() {
    if (thread_.joinable()) Finish();
    ::close(log_pipe_[0]);
  }

  void Send(std::string_view bytes) { base::WriteAll(sockets_.client, bytes); }

  // Ends the client's sending, waits for the server to stop, and returns what it logged.
  std::string Finish() {
    ::shutdown(sockets_.client, SHUT_WR);
    thread_.join();
    base::SetLogFd(STDERR_FILENO);
    ::close(log_pipe_[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read(log_pipe_[0], buf, sizeof buf)) > 0;) log.append(buf, n);
    return log;
  }

  RpcResponseHeader Header() {
    RpcResponseHeader header;
    auto type = decoder_.NextValue();
    EXPECT_THAT(type, IsOk());
    if (type) {
      EXPECT_TRUE(DecodeResponseHeader(decoder_, *type, header));
    }
    return header;
  }
  RpcInvokeResponse Invoke() {
    RpcInvokeResponse response;
    auto type = decoder_.NextValue();
    EXPECT_THAT(type, IsOk());
    if (type) {
      EXPECT_TRUE(DecodeInvokeResponse(decoder_, *type, response));
    }
    return response;
  }
  void Empty() { EXPECT_TRUE(DecodeEmpty(decoder_, decoder_.NextValue().value())); }
  bool AtEnd() {
    auto next = decoder_.NextValue();
    return !next && next.error().kind() == gob::kEndOfStream;
  }

  gob::Encoder& encoder() { return encoder_; }

 private:
  RpcInvokeFn invoke_;
  rpc_test::SocketPair sockets_;
  int log_pipe_[2];
  std::thread thread_;
  gob::Encoder encoder_;
  rpc_test::FdSource source_{sockets_.client};
  gob::MessageReader messages_{source_};
  gob::Decoder decoder_{messages_};
};

// Answers with what it was given, so the tests see what reached the function.
void Echo(const RpcInvokeRequest& request, RpcInvokeResponse& response) {
  if (request.request_id == "fail") {
    response.error = ErrorDocument{"it failed", "errorString", {{"f.cpp", 7, "Fn"}}};
    return;
  }
  response.payload = request.request_id + "|" + request.payload + "|" +
                     std::to_string(request.deadline_seconds) + "|" + request.x_amzn_trace_id;
}

TEST(RpcConnection, ServesPipelinedRequestsInOrder) {
  Served served(Echo);
  std::string out;
  gob::Encoder& enc = served.encoder();
  auto call = [&](std::string method, std::uint64_t seq) {
    EncodeRequestHeader(enc, {std::move(method), seq}, out);
  };
  RpcInvokeRequest invoke;
  invoke.payload = "{}";
  invoke.request_id = "r1";
  invoke.deadline_seconds = 1700000000;
  invoke.x_amzn_trace_id = "Root=1";
  call("Function.Ping", 0);
  EncodePingRequest(enc, out);
  call("Function.Invoke", 1);
  EncodeInvokeRequest(enc, invoke, out);
  call("Function.Nope", 2);
  EncodePingRequest(enc, out);
  call("Nope", 3);
  EncodePingRequest(enc, out);
  call("Other.Ping", 4);
  EncodeInvokeRequest(enc, invoke, out);
  invoke.request_id = "fail";
  call("Function.Invoke", 5);
  EncodeInvokeRequest(enc, invoke, out);
  served.Send(out);  // all at once: replies must still come one by one, in order

  RpcResponseHeader h = served.Header();
  EXPECT_EQ(h.service_method, "Function.Ping");
  EXPECT_EQ(h.error, "");
  served.Empty();
  h = served.Header();
  EXPECT_EQ(h.seq, 1u);
  EXPECT_EQ(h.error, "");
  EXPECT_EQ(served.Invoke().payload, "r1|{}|1700000000|Root=1");
  struct Want {
    std::uint64_t seq;
    const char* error;
  };
  for (const Want& want : {Want{2, "rpc: can't find method Function.Nope"},
                           Want{3, "rpc: service/method request ill-formed: Nope"},
                           Want{4, "rpc: can't find service Other.Ping"}}) {
    h = served.Header();
    EXPECT_EQ(h.seq, want.seq);
    EXPECT_EQ(h.error, want.error);
    served.Empty();
  }
  h = served.Header();
  EXPECT_EQ(h.seq, 5u);
  EXPECT_EQ(h.error, "");  // the call itself succeeds; the failure travels in the reply
  RpcInvokeResponse failed = served.Invoke();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "it failed");
  ASSERT_EQ(failed.error->stack_trace.size(), 1u);
  EXPECT_EQ(failed.error->stack_trace[0].line, 7);

  EXPECT_EQ(served.Finish(), "");  // a peer that hangs up is no failure
  EXPECT_TRUE(served.AtEnd());
}

// Request header type (65) and an Invoke call (Seq 1), by hand.
const std::string kRequestDef =
    Msg(Hex("ff81 03 01 01") + Str("Request") + Hex("01 ff82 00 01 02 01") + Str("ServiceMethod") +
        Hex("01 0c 00 01") + Str("Seq") + Hex("01 06 00 00 00"));
const std::string kInvokeCall =
    kRequestDef + Msg(Hex("ff82 01") + Str("Function.Invoke") + Hex("01 01 00"));

std::string F(std::string_view name, std::string_view id) {
  return Hex("01") + Str(name) + Hex("01") + Hex(id) + Hex("00");
}

TEST(RpcConnection, SkipsUnknownFieldsOfEveryKind) {
  // An invoke request type with fields of every wire kind besides those we know: a map, an array,
  // float, complex, bool, uint, a GobEncoder type, a recursive struct, and interfaces, one of them
  // with its concrete type defined in the middle of the value (the value then goes on in the next
  // message, as Go's encoder does it).
  std::string stream =
      kInvokeCall +
      Msg(Hex("ff83 03 01 01") + Str("InvokeRequest") + Hex("01 ff84 00 01 0d") +
          F("Extra", "ff86") + F("Payload", "0a") + F("Arr", "ff88") + F("F", "08") + F("C", "0e") +
          F("B", "02") + F("U", "06") + F("T", "ff8a") + F("RequestId", "0c") + F("Tree", "ff8c") +
          F("Any", "10") + F("Nil", "10") + F("Deadline", "ff90") + Hex("00 00")) +
      Msg(Hex("ff85 04 01 01") + Str("map[string]int") + Hex("01 ff86 00 01 0c 01 04 00 00")) +
      Msg(Hex("ff87 01 01 01") + Str("[2]int") + Hex("01 ff88 00 01 04 01 04 00 00")) +
      Msg(Hex("ff89 05 01 01") + Str("Time") + Hex("01 ff8a 00 00 00")) +
      Msg(Hex("ff8b 03 01 01") + Str("Node") + Hex("01 ff8c 00 01 01") + F("Kids", "ff8e") +
          Hex("00 00")) +
      Msg(Hex("ff8d 02 01 01") + Str("[]Node") + Hex("01 ff8e 00 01 ff8c 00 00")) +
      Msg(Hex("ff8f 03 01 01") + Str("Timestamp") + Hex("01 ff90 00 01 02") + F("Seconds", "04") +
          F("Nanos", "04") + Hex("00 00")) +
      Msg(Hex("ff84") + Hex("01 01") + Str("k") + Hex("04") +  // Extra: {"k": 2}
          Hex("01") + Str("{}") +                              // Payload
          Hex("01 02 02 04") +                                 // Arr: [1, 2]
          Hex("01 fe 31 40") +                                 // F: 17.0
          Hex("01 fe f0 3f 40") +                              // C: 1+2i
          Hex("01 01") +                                       // B: true
          Hex("01 fe 01 2c") +                                 // U: 300
          Hex("01") + Str("\x01\x02\x03") +                    // T: its own encoding
          Hex("01") + Str("req-x") +                           // RequestId
          Hex("01 01 01 01 00 00 00") +                        // Tree: {[{[{}]}]}
          Hex("01") + Str("main.P") +                          // Any: a main.P, defined right here
          Hex("ff91 03 01 01") + Str("P") + Hex("01 ff92 00 01 01") + F("X", "04") + Hex("00 00")) +
      Msg(Hex("ff92 03 01 0e 00") +      // P{X: 7}, three bytes
          Hex("01 00") +                 // Nil: a nil interface
          Hex("01 01 fc caa7e200 00") +  // Deadline: {1700000000}
          Hex("00"));
  Served served(Echo);
  served.Send(stream);
  EXPECT_EQ(served.Header().error, "");
  EXPECT_EQ(served.Invoke().payload, "req-x|{}|1700000000|");
  EXPECT_EQ(served.Finish(), "");
}

TEST(RpcConnection, BodyOfTheWrongTypeGetsAnErrorReplyAndServingGoesOn) {
  std::string stream = kInvokeCall +
                       Msg(Hex("04 00 0e")) +  // an int where the invoke request belongs
                       Msg(Hex("ff82 01") + Str("Function.Invoke") + Hex("01 02 00")) +
                       Msg(Hex("ff83 03 01 01") + Str("InvokeRequest") + Hex("01 ff84 00 01 01") +
                           F("RequestId", "04") + Hex("00 00")) +
                       Msg(Hex("ff84 01 06 00")) +  // RequestId: 3
                       Msg(Hex("ff82 01") + Str("Function.Invoke") + Hex("01 03 00")) +
                       Msg(Hex("ff85 03 01 01") + Str("Other") + Hex("01 ff86 00 01 01") +
                           F("Z", "04") + Hex("00 00")) +
                       Msg(Hex("ff86 01 06 00"));  // no field in common with an invoke request
  Served served(Echo);
  served.Send(stream);
  for (const char* error :
       {"gob: type mismatch in decoder: want struct type InvokeRequest; got non-struct",
        "gob: wrong type (int) for received field RequestId",
        "gob: type mismatch: no fields matched compiling decoder for InvokeRequest"}) {
    EXPECT_EQ(served.Header().error, error);
    served.Empty();
  }
  // Still in step: a ping after the failed calls is answered.
  std::string out = Msg(Hex("ff82 01") + Str("Function.Ping") + Hex("01 04 00")) +
                    Msg(Hex("ff87 03 01 01") + Str("PingRequest") + Hex("01 ff88 00 00 00")) +
                    Msg(Hex("ff88 00"));
  served.Send(out);
  RpcResponseHeader ping = served.Header();
  EXPECT_EQ(ping.seq, 4u);
  EXPECT_EQ(ping.error, "");
  served.Empty();
  EXPECT_EQ(served.Finish(), "");
}

// What Go 1.19's net/rpc client sends when running tests/lambda/rpc/rpc_client's script (ping, four
// invokes, one of them of a type with a map, an interface, a float and a slice of structs the
// function does not know, and an unknown method), recorded from the wire.
TEST(RpcConnection, RecordedGoClientScriptIsServed) {
  std::ifstream file(std::string(std::getenv("POSTS_SOURCE_DIR")) +
                     "/tests/lambda/rpc/rpc_client/recorded_script.bin");
  std::string recorded((std::istreambuf_iterator<char>(file)), {});
  ASSERT_FALSE(recorded.empty());
  gob::StringSource in(recorded);
  std::vector<RpcInvokeRequest> seen;
  std::string replies;
  base::Error end = ServeRpcStream(
      in,
      [&](std::string_view reply) -> base::Status {
        replies += reply;
        return {};
      },
      [&](const RpcInvokeRequest& request, RpcInvokeResponse&) { seen.push_back(request); });
  EXPECT_EQ(end.kind(), gob::kEndOfStream) << end.message();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].payload, R"({"httpMethod":"GET","path":"/ping"})");
  EXPECT_EQ(seen[0].request_id, "r1");
  EXPECT_EQ(seen[0].x_amzn_trace_id, "Root=1-abc");
  EXPECT_GT(seen[0].deadline_seconds, 1700000000);
  EXPECT_EQ(seen[0].client_context, R"({"env":{"a":"b"}})");
  EXPECT_EQ(seen[2].payload, "not json");
  EXPECT_EQ(seen[3].payload, R"({"httpMethod":"GET","path":"/ping"})");
  EXPECT_EQ(seen[3].request_id, "");
  EXPECT_EQ(seen[3].deadline_seconds, seen[0].deadline_seconds);

  gob::StringSource out(replies);
  gob::MessageReader messages(out);
  gob::Decoder decoder(messages);
  std::vector<std::string> errors;
  for (int i = 0; i < 6; ++i) {
    RpcResponseHeader header;
    ASSERT_TRUE(DecodeResponseHeader(decoder, decoder.NextValue().value(), header));
    EXPECT_EQ(header.seq, static_cast<std::uint64_t>(i));
    errors.push_back(header.error);
    ASSERT_TRUE(decoder.Skip(decoder.NextValue().value()));
  }
  EXPECT_EQ(errors[5], "rpc: can't find method Function.Nope");
}

std::string ManyTypes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string body;
    gob::AppendInt(body, -(100 + i));
    body += Hex("03 01 00 00 00");  // a struct type without name, id or fields
    out += Msg(body);
  }
  return out;
}

// A recursive type nested `depth` levels deep inside a ping body.
std::string DeepPing(int depth) {
  std::string value = Hex("ff84 01");  // Deep{Tree: ...}
  for (int i = 0; i < depth; ++i) value += Hex("01 01");
  value += Hex("00");
  for (int i = 0; i < depth; ++i) value += Hex("00");
  value += Hex("00");
  return kRequestDef + Msg(Hex("ff82 01") + Str("Function.Ping") + Hex("00")) +
         Msg(Hex("ff83 03 01 01") + Str("Deep") + Hex("01 ff84 00 01 01") + F("Tree", "ff86") +
             Hex("00 00")) +
         Msg(Hex("ff85 03 01 01") + Str("Node") + Hex("01 ff86 00 01 01") + F("Kids", "ff88") +
             Hex("00 00")) +
         Msg(Hex("ff87 02 01 01") + Str("[]Node") + Hex("01 ff88 00 01 ff86 00 00")) + Msg(value);
}

TEST(RpcConnection, HostileInputClosesTheConnectionWithALogLine) {
  std::string claims_1gib;
  gob::AppendUint(claims_1gib, 1u << 30);
  struct Case {
    std::string input;
    std::string logged;
  };
  const Case cases[] = {
      {Hex("f5 00"), "gob: invalid message length byte 0xf5"},
      {claims_1gib + "abc", "gob: message of 1073741824 bytes exceeds the limit of 6356992"},
      {kRequestDef + Hex("20") + "short", "gob: unexpected EOF"},
      {kRequestDef, "gob: unexpected EOF"},  // types, then the end before their value
      {kRequestDef + Msg(Hex("ff82 01 f8 7fffffffffffffff")),
       "gob: count 9223372036854775807 exceeds the 0 bytes left in the message"},
      {kRequestDef + Msg(Hex("ff82 01 fc 7fffffff") + "abc"),
       "gob: count 2147483647 exceeds the 3 bytes left in the message"},
      {DeepPing(150), "gob: values nested deeper than 100"},
      {Msg(Hex("ffc6 00")), "gob: unknown type id 99"},
      {Msg(Hex("00")), "gob: invalid type id 0"},
      {kRequestDef + kRequestDef, "gob: duplicate type id 65"},
      {Msg(Hex("0b 03 01 00 00 00")), "gob: duplicate type id 6"},  // redefining string
      {ManyTypes(1025), "gob: more than 1024 types defined"},
      {Msg(Hex("ff81 03 01 00 00 02 01 00 00 00")), "gob: type definition with more than one kind"},
      {Msg(Hex("ff81 00")), "gob: empty type definition"},
      {Msg(Hex("ff81 03 01 01 f8 7fffffffffffffff")),
       "gob: count 9223372036854775807 exceeds the 0 bytes left in the message"},
      {kRequestDef + Msg(Hex("ff82 03 07 00")), "gob: field number out of range"},
      {kRequestDef + Msg(Hex("ff82 01") + Str("Function.Ping") + Hex("00 07")),
       "gob: 1 bytes left over after a value"},
      {Msg(Hex("04 00 0e")),
       "gob: type mismatch in decoder: want struct type Request; got non-struct"},
      {kInvokeCall + Msg(Hex("10 00 01") + "x" + Hex("ff f0")),  // interface of unknown type
       "gob: unknown type id 120"},
  };
  for (const Case& c : cases) {
    Served served(Echo);
    served.Send(c.input);
    std::string log = served.Finish();
    // "YYYY/MM/DD HH:MM:SS " and one line.
    ASSERT_GT(log.size(), 20u) << c.logged;
    EXPECT_EQ(log.substr(20), "rpc: closing connection: " + c.logged + "\n");
    EXPECT_TRUE(served.AtEnd()) << c.logged;  // closed without a reply
  }
}

}  // namespace
}  // namespace lambda
