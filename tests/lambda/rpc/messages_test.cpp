// Golden gob streams of the legacy RPC protocol (Function.Ping and Function.Invoke, both
// directions), built by hand from the gob documentation, decoded and encoded again.
#include "lambda/rpc/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "lambda/rpc/rpc_test_support.h"

namespace lambda {
namespace {

using rpc_test::Hex;
using rpc_test::Msg;
using rpc_test::Str;

// One field of a struct type definition: fieldType {Name, Id}; `id` is the type id in hex, as
// a signed gob integer.
std::string F(std::string_view name, std::string_view id) {
  return Hex("01") + Str(name) + Hex("01") + Hex(id) + Hex("00");
}

// ---- client to server ----
// Type ids are numbered from 65 in the order of first use: (-id, wireType) defines one; a value
// starts with its type id. wireType's field 2 (delta 03) is StructT, field 1 (delta 02) SliceT.
const std::string kRequestDef =
    Msg(Hex("ff81 03 01 01") + Str("Request") + Hex("01 ff82 00 01 02") + F("ServiceMethod", "0c") +
        F("Seq", "06") + Hex("00 00"));
const std::string kPingHeader = Msg(Hex("ff82 01") + Str("Function.Ping") + Hex("00"));  // Seq 0
const std::string kPingRequest =
    Msg(Hex("ff83 03 01 01") + Str("PingRequest") + Hex("01 ff84 00 00 00")) + Msg(Hex("ff84 00"));

const std::string kInvokeHeader = Msg(Hex("ff82 01") + Str("Function.Invoke") + Hex("01 07 00"));
const std::string kInvokeRequestDefs =
    Msg(Hex("ff83 03 01 01") + Str("InvokeRequest") + Hex("01 ff84 00 01 08") + F("Payload", "0a") +
        F("RequestId", "0c") + F("XAmznTraceId", "0c") + F("Deadline", "ff86") +
        F("InvokedFunctionArn", "0c") + F("CognitoIdentityId", "0c") +
        F("CognitoIdentityPoolId", "0c") + F("ClientContext", "0a") + Hex("00 00")) +
    Msg(Hex("ff85 03 01 01") + Str("InvokeRequest_Timestamp") + Hex("01 ff86 00 01 02") +
        F("Seconds", "04") + F("Nanos", "04") + Hex("00 00"));
// Seconds 1700000000 is sent as 3400000000 = ca a7 e2 00 (four bytes: fc), Nanos 5 as 0a.
const std::string kInvokeRequestValue =
    Msg(Hex("ff84 01") + Str("{\"path\":\"/ping\"}") + Hex("01") + Str("req-1") + Hex("01") +
        Str("Root=1-abc") + Hex("01 01 fc caa7e200 01 0a 00 01") + Str("arn:aws:lambda:fn") +
        Hex("01") + Str("id-1") + Hex("01") + Str("pool-1") + Hex("01") + Str("{}") + Hex("00"));

RpcInvokeRequest WantInvokeRequest() {
  RpcInvokeRequest r;
  r.payload = R"({"path":"/ping"})";
  r.request_id = "req-1";
  r.x_amzn_trace_id = "Root=1-abc";
  r.deadline_seconds = 1700000000;
  r.deadline_nanos = 5;
  r.invoked_function_arn = "arn:aws:lambda:fn";
  r.cognito_identity_id = "id-1";
  r.cognito_identity_pool_id = "pool-1";
  r.client_context = "{}";
  return r;
}

void ExpectSameRequest(const RpcInvokeRequest& got, const RpcInvokeRequest& want) {
  EXPECT_EQ(got.payload, want.payload);
  EXPECT_EQ(got.request_id, want.request_id);
  EXPECT_EQ(got.x_amzn_trace_id, want.x_amzn_trace_id);
  EXPECT_EQ(got.deadline_seconds, want.deadline_seconds);
  EXPECT_EQ(got.deadline_nanos, want.deadline_nanos);
  EXPECT_EQ(got.invoked_function_arn, want.invoked_function_arn);
  EXPECT_EQ(got.cognito_identity_id, want.cognito_identity_id);
  EXPECT_EQ(got.cognito_identity_pool_id, want.cognito_identity_pool_id);
  EXPECT_EQ(got.client_context, want.client_context);
}

// A recorded stream, read message by message as a server (requests) or a client (replies) would.
struct Stream {
  explicit Stream(std::string_view bytes) : source(bytes), messages(source), decoder(messages) {}
  RpcRequestHeader Request() {
    RpcRequestHeader header;
    EXPECT_TRUE(DecodeRequestHeader(decoder, decoder.NextValue().value(), header));
    return header;
  }
  RpcResponseHeader Response() {
    RpcResponseHeader header;
    EXPECT_TRUE(DecodeResponseHeader(decoder, decoder.NextValue().value(), header));
    return header;
  }
  RpcInvokeResponse Invoke() {
    RpcInvokeResponse response;
    EXPECT_TRUE(DecodeInvokeResponse(decoder, decoder.NextValue().value(), response));
    return response;
  }
  gob::StringSource source;
  gob::MessageReader messages;
  gob::Decoder decoder;
};

TEST(RpcMessages, PingRequestGolden) {
  std::string stream = kRequestDef + kPingHeader + kPingRequest;
  Stream server(stream);
  RpcRequestHeader header = server.Request();
  EXPECT_EQ(header.service_method, "Function.Ping");
  EXPECT_EQ(header.seq, 0u);
  EXPECT_TRUE(DecodeEmpty(server.decoder, server.decoder.NextValue().value()));
  EXPECT_EQ(server.decoder.NextValue().error().kind(), gob::kEndOfStream);

  gob::Encoder encoder;
  std::string out;
  EncodeRequestHeader(encoder, header, out);
  EncodePingRequest(encoder, out);
  EXPECT_EQ(out, stream);
}

TEST(RpcMessages, InvokeRequestGolden) {
  std::string stream = kRequestDef + kInvokeHeader + kInvokeRequestDefs + kInvokeRequestValue;
  Stream server(stream);
  RpcRequestHeader header = server.Request();
  EXPECT_EQ(header.service_method, "Function.Invoke");
  EXPECT_EQ(header.seq, 7u);
  RpcInvokeRequest request;
  ASSERT_TRUE(DecodeInvokeRequest(server.decoder, server.decoder.NextValue().value(), request));
  ExpectSameRequest(request, WantInvokeRequest());

  gob::Encoder encoder;
  std::string out;
  EncodeRequestHeader(encoder, header, out);
  EncodeInvokeRequest(encoder, request, out);
  EXPECT_EQ(out, stream);
}

// What Go 1.19's net/rpc client sent for Function.Ping (Seq 0) then Function.Invoke (Seq 1) on one
// connection, recorded from the wire. Its process numbered the types from 66.
TEST(RpcMessages, RecordedGoClientTrafficDecodes) {
  std::string stream = Hex(
      "2fff83030101075265717565737401ff84000102010d536572766963654d6574686f64010c0001035365710106"
      "00000012ff84010d46756e6374696f6e2e50696e670017ff850301010b50696e675265717565737401ff860000"
      "0003ff860016ff84010f46756e6374696f6e2e496e766f6b65010100ffadff8b0301010d496e766f6b6552657175"
      "65737401ff8c00010801075061796c6f6164010a000109526571756573744964010c00010c58416d7a6e54726163"
      "654964010c000108446561646c696e6501ff8e000112496e766f6b656446756e6374696f6e41726e010c00011143"
      "6f676e69746f4964656e746974794964010c000115436f676e69746f4964656e74697479506f6f6c4964010c0001"
      "0d436c69656e74436f6e74657874010a0000002dff8d0301010954696d657374616d7001ff8e00010201075365"
      "636f6e647301040001054e616e6f73010400000021ff8c01027b7d010272310101740101fccaa7e200010a000103"
      "61726e03027b7d00");
  Stream server(stream);
  EXPECT_EQ(server.Request().service_method, "Function.Ping");
  EXPECT_TRUE(DecodeEmpty(server.decoder, server.decoder.NextValue().value()));
  RpcRequestHeader header = server.Request();
  EXPECT_EQ(header.service_method, "Function.Invoke");
  EXPECT_EQ(header.seq, 1u);
  RpcInvokeRequest request;
  ASSERT_TRUE(DecodeInvokeRequest(server.decoder, server.decoder.NextValue().value(), request));
  RpcInvokeRequest want;
  want.payload = "{}";
  want.request_id = "r1";
  want.x_amzn_trace_id = "t";
  want.deadline_seconds = 1700000000;
  want.deadline_nanos = 5;
  want.invoked_function_arn = "arn";
  want.client_context = "{}";
  ExpectSameRequest(request, want);
}

// ---- server to client ----
const std::string kResponseDef =
    Msg(Hex("ff81 03 01 01") + Str("Response") + Hex("01 ff82 00 01 03") +
        F("ServiceMethod", "0c") + F("Seq", "06") + F("Error", "0c") + Hex("00 00"));
const std::string kPingResponse =
    Msg(Hex("ff83 03 01 01") + Str("PingResponse") + Hex("01 ff84 00 00 00")) + Msg(Hex("ff84 00"));
// InvokeResponse 66 holds Error 67, which holds a slice (69) of StackFrame (68): a struct takes its
// id before its fields' types, a slice after its element; definitions go out outermost first.
const std::string kInvokeResponseDefs =
    Msg(Hex("ff83 03 01 01") + Str("InvokeResponse") + Hex("01 ff84 00 01 02") +
        F("Payload", "0a") + F("Error", "ff86") + Hex("00 00")) +
    Msg(Hex("ff85 03 01 01") + Str("InvokeResponse_Error") + Hex("01 ff86 00 01 03") +
        F("Message", "0c") + F("Type", "0c") + F("StackTrace", "ff8a") + Hex("00 00")) +
    Msg(Hex("ff89 02 01 01") + Str("[]*InvokeResponse_Error_StackFrame") +
        Hex("01 ff8a 00 01 ff88 00 00")) +
    Msg(Hex("ff87 03 01 01") + Str("InvokeResponse_Error_StackFrame") + Hex("01 ff88 00 01 03") +
        F("Path", "0c") + F("Line", "04") + F("Label", "0c") + Hex("00 00"));
const std::string kInvokeSuccess = Msg(Hex("ff84 01") + Str(R"({"statusCode":200})") + Hex("00"));
// Error (field 1, delta 02) with two frames; the second has line 0, so its Line is left out.
const std::string kInvokeFailure =
    Msg(Hex("ff84 02 01") + Str("boom") + Hex("01") + Str("errorString") + Hex("01 02 01") +
        Str("main.go") + Hex("01 54 01") + Str("handler") + Hex("00 01") + Str("x.go") + Hex("02") +
        Str("f") + Hex("00 00 00"));

std::string ResponseHeader(std::string_view method, std::string_view seq_hex) {
  return Msg(Hex("ff82 01") + Str(method) + Hex(seq_hex) + Hex("00"));
}

RpcInvokeResponse Failure() {
  RpcInvokeResponse r;
  r.error = ErrorDocument{"boom", "errorString", {{"main.go", 42, "handler"}, {"x.go", 0, "f"}}};
  return r;
}

void ExpectSameResponse(const RpcInvokeResponse& got, const RpcInvokeResponse& want) {
  EXPECT_EQ(got.payload, want.payload);
  ASSERT_EQ(got.error.has_value(), want.error.has_value());
  if (!want.error) return;
  EXPECT_EQ(got.error->message, want.error->message);
  EXPECT_EQ(got.error->type, want.error->type);
  ASSERT_EQ(got.error->stack_trace.size(), want.error->stack_trace.size());
  for (std::size_t i = 0; i < want.error->stack_trace.size(); ++i) {
    EXPECT_EQ(got.error->stack_trace[i].path, want.error->stack_trace[i].path);
    EXPECT_EQ(got.error->stack_trace[i].line, want.error->stack_trace[i].line);
    EXPECT_EQ(got.error->stack_trace[i].label, want.error->stack_trace[i].label);
  }
}

TEST(RpcMessages, PingResponseGolden) {
  std::string stream = kResponseDef + ResponseHeader("Function.Ping", "") + kPingResponse;
  gob::Encoder encoder;
  std::string out;
  EncodeResponseHeader(encoder, {"Function.Ping", 0, ""}, out);
  EncodePingResponse(encoder, out);
  EXPECT_EQ(out, stream);

  Stream client(stream);
  EXPECT_EQ(client.Response().service_method, "Function.Ping");
  EXPECT_TRUE(DecodeEmpty(client.decoder, client.decoder.NextValue().value()));
}

TEST(RpcMessages, InvokeResponsesGolden) {
  // A successful invoke, a failed one and an unknown method on one stream: each type is defined
  // once, before its first value; the error reply's body is an anonymous empty struct (id 70).
  std::string stream = kResponseDef + ResponseHeader("Function.Invoke", "01 01") +
                       kInvokeResponseDefs + kInvokeSuccess +
                       ResponseHeader("Function.Invoke", "01 02") + kInvokeFailure +
                       Msg(Hex("ff82 01") + Str("Function.Nope") + Hex("01 03 01") +
                           Str("rpc: can't find method Function.Nope") + Hex("00")) +
                       Msg(Hex("ff8b 03 01 02 ff8c 00 00 00")) + Msg(Hex("ff8c 00"));

  gob::Encoder encoder;
  std::string out;
  RpcInvokeResponse success;
  success.payload = R"({"statusCode":200})";
  EncodeResponseHeader(encoder, {"Function.Invoke", 1, ""}, out);
  EncodeInvokeResponse(encoder, success, out);
  EncodeResponseHeader(encoder, {"Function.Invoke", 2, ""}, out);
  EncodeInvokeResponse(encoder, Failure(), out);
  EncodeResponseHeader(encoder, {"Function.Nope", 3, "rpc: can't find method Function.Nope"}, out);
  EncodeInvalidRequest(encoder, out);
  EXPECT_EQ(out, stream);

  Stream client(stream);
  EXPECT_EQ(client.Response().seq, 1u);
  ExpectSameResponse(client.Invoke(), success);
  EXPECT_EQ(client.Response().seq, 2u);
  ExpectSameResponse(client.Invoke(), Failure());
  RpcResponseHeader unknown = client.Response();
  EXPECT_EQ(unknown.seq, 3u);
  EXPECT_EQ(unknown.error, "rpc: can't find method Function.Nope");
  EXPECT_TRUE(DecodeEmpty(client.decoder, client.decoder.NextValue().value()));
}

// What Go 1.19's net/rpc server sent back for an invoke that failed, with its own error type
// that also carries a ShouldExit field, recorded from the wire.
TEST(RpcMessages, RecordedGoServerTrafficDecodes) {
  std::string stream = Hex(
      "3aff8703010108526573706f6e736501ff88000103010d536572766963654d6574686f64010c00010353657101"
      "060001054572726f72010c00000016ff88010f46756e6374696f6e2e496e766f6b6501020033ff8f0301010e49"
      "6e766f6b65526573706f6e736501ff9000010201075061796c6f6164010a0001054572726f7201ff920000004d"
      "ff910301010b496e766f6b654572726f7201ff9200010401074d657373616765010c00010454797065010c0001"
      "0a537461636b547261636501ff9600010a53686f756c644578697401020000001cff950201010d5b5d2a6d6169"
      "6e2e4672616d6501ff960001ff94000028ff93030102ff94000103010450617468010c0001044c696e65010400"
      "01054c6162656c010c0000001cff90020104626f6f6d01015401010104612e676f0106010166000000");
  Stream client(stream);
  RpcResponseHeader header = client.Response();
  EXPECT_EQ(header.service_method, "Function.Invoke");
  EXPECT_EQ(header.seq, 2u);
  RpcInvokeResponse want;
  want.error = ErrorDocument{"boom", "T", {{"a.go", 3, "f"}}};
  ExpectSameResponse(client.Invoke(), want);
}

}  // namespace
}  // namespace lambda
