// The messages of the Lambda service's legacy RPC protocol: net/rpc's request and response headers
// and the bodies of Function.Ping and Function.Invoke, with their gob encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "lambda/invoke.h"
#include "lambda/rpc/gob_decoder.h"
#include "lambda/rpc/gob_encoder.h"

namespace lambda {

// net/rpc's header before every call: {ServiceMethod string, Seq uint64}.
struct RpcRequestHeader {
  std::string service_method;  // "Service.Method"
  std::uint64_t seq = 0;
};

// net/rpc's header before every reply: {ServiceMethod, Seq, Error}; a non-empty Error means the
// body is an empty struct.
struct RpcResponseHeader {
  std::string service_method;
  std::uint64_t seq = 0;
  std::string error;
};

// Function.Invoke's argument.
struct RpcInvokeRequest {
  std::string payload;  // []byte: the event
  std::string request_id;
  std::string x_amzn_trace_id;
  std::int64_t deadline_seconds = 0;  // Deadline {Seconds, Nanos} since the Unix epoch
  std::int64_t deadline_nanos = 0;
  std::string invoked_function_arn;
  std::string cognito_identity_id;
  std::string cognito_identity_pool_id;
  std::string client_context;  // []byte: JSON
};

// Function.Invoke's reply: the response document, or the error document.
struct RpcInvokeResponse {
  std::string payload;
  std::optional<ErrorDocument> error;  // Error {Message, Type, StackTrace [{Path, Line, Label}]}
};

// Decoding of the value announced by `decoder.NextValue()`. Fields we do not know are skipped.
// Type mismatches fail with gob::kTypeMismatch before anything is read (see Decoder).
base::Status DecodeRequestHeader(gob::Decoder& decoder, gob::TypeId type, RpcRequestHeader& out);
base::Status DecodeResponseHeader(gob::Decoder& decoder, gob::TypeId type, RpcResponseHeader& out);
base::Status DecodeInvokeRequest(gob::Decoder& decoder, gob::TypeId type, RpcInvokeRequest& out);
base::Status DecodeInvokeResponse(gob::Decoder& decoder, gob::TypeId type, RpcInvokeResponse& out);
// Function.Ping's argument and reply, and the body of an error reply: structs without fields.
base::Status DecodeEmpty(gob::Decoder& decoder, gob::TypeId type);

// Encoding: appends the messages (type definitions the stream still lacks, then the value).
void EncodeRequestHeader(gob::Encoder& encoder, const RpcRequestHeader& header, std::string& out);
void EncodeResponseHeader(gob::Encoder& encoder, const RpcResponseHeader& header, std::string& out);
void EncodeInvokeRequest(gob::Encoder& encoder, const RpcInvokeRequest& request, std::string& out);
void EncodeInvokeResponse(gob::Encoder& encoder, const RpcInvokeResponse& response,
                          std::string& out);
void EncodePingRequest(gob::Encoder& encoder, std::string& out);
void EncodePingResponse(gob::Encoder& encoder, std::string& out);
// The body of an error reply: net/rpc sends an anonymous empty struct.
void EncodeInvalidRequest(gob::Encoder& encoder, std::string& out);

}  // namespace lambda
