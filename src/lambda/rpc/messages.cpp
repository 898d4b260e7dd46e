/*
 * Describes the net/rpc headers and the Lambda invoke messages as gob struct constants and gives
 * each a decoder and an encoder. Decoders pass DecodeStruct or Value::Struct a callback that
 * switches on the field's position in its LocalField array. Encoders write fields with the same
 * positions through StructWriter inside Encoder::Encode. The arrays, the switch cases and the
 * writer field numbers must stay in step.
 */
#include "lambda/rpc/messages.h"

namespace lambda {
namespace {

using gob::LocalField;
using gob::LocalKind;
using gob::LocalStruct;
using gob::StructWriter;
using gob::Value;

// Field order is the wire's field numbering; the decoders below switch on these indexes.
constexpr LocalField kRequestFields[] = {{"ServiceMethod", LocalKind::kString},
                                         {"Seq", LocalKind::kUint}};
constexpr LocalStruct kRequestType{"Request", kRequestFields};

constexpr LocalField kResponseFields[] = {{"ServiceMethod", LocalKind::kString},
                                          {"Seq", LocalKind::kUint},
                                          {"Error", LocalKind::kString}};
constexpr LocalStruct kResponseType{"Response", kResponseFields};

constexpr LocalField kTimestampFields[] = {{"Seconds", LocalKind::kInt},
                                           {"Nanos", LocalKind::kInt}};
constexpr LocalStruct kTimestampType{"InvokeRequest_Timestamp", kTimestampFields};

constexpr LocalField kInvokeRequestFields[] = {
    {"Payload", LocalKind::kBytes},
    {"RequestId", LocalKind::kString},
    {"XAmznTraceId", LocalKind::kString},
    {"Deadline", LocalKind::kStruct, &kTimestampType},
    {"InvokedFunctionArn", LocalKind::kString},
    {"CognitoIdentityId", LocalKind::kString},
    {"CognitoIdentityPoolId", LocalKind::kString},
    {"ClientContext", LocalKind::kBytes},
};
constexpr LocalStruct kInvokeRequestType{"InvokeRequest", kInvokeRequestFields};

constexpr LocalField kStackFrameFields[] = {
    {"Path", LocalKind::kString}, {"Line", LocalKind::kInt}, {"Label", LocalKind::kString}};
// This type travels only as the element of Error.StackTrace, so it also carries the name announced
// for the slice type.
constexpr LocalStruct kStackFrameType{"InvokeResponse_Error_StackFrame", kStackFrameFields,
                                      "[]*InvokeResponse_Error_StackFrame"};

constexpr LocalField kErrorFields[] = {{"Message", LocalKind::kString},
                                       {"Type", LocalKind::kString},
                                       {"StackTrace", LocalKind::kStructSlice, &kStackFrameType}};
constexpr LocalStruct kErrorType{"InvokeResponse_Error", kErrorFields};

constexpr LocalField kInvokeResponseFields[] = {{"Payload", LocalKind::kBytes},
                                                {"Error", LocalKind::kStruct, &kErrorType}};
constexpr LocalStruct kInvokeResponseType{"InvokeResponse", kInvokeResponseFields};

// With no fields, a value of these types is just its type id and the terminating zero.
constexpr LocalStruct kPingRequestType{"PingRequest", {}};
constexpr LocalStruct kPingResponseType{"PingResponse", {}};
constexpr LocalStruct kInvalidRequestType{"", {}};  // net/rpc's anonymous struct{}

// The default case catches every index other than 0 and 1; with three fields, that is Label.
base::Status DecodeStackFrame(Value& value, StackFrame& frame) {
  return value.Struct(kStackFrameType, [&](int field, Value& v) -> base::Status {
    switch (field) {
      case 0:
        return v.String(frame.path);
      case 1:
        return v.Int32(frame.line);
      default:
        return v.String(frame.label);
    }
  });
}

base::Status DecodeError(Value& value, ErrorDocument& error) {
  return value.Struct(kErrorType, [&](int field, Value& v) -> base::Status {
    switch (field) {
      case 0:
        return v.String(error.message);
      case 1:
        return v.String(error.type);
      default:
        // Each element is appended to stack_trace and then filled, so frames are added after any
        // already there.
        return v.Slice([&](Value& element) {
          return DecodeStackFrame(element, error.stack_trace.emplace_back());
        });
    }
  });
}

}  // namespace

base::Status DecodeRequestHeader(gob::Decoder& decoder, gob::TypeId type, RpcRequestHeader& out) {
  return decoder.DecodeStruct(type, kRequestType, [&](int field, Value& v) {
    // Any field other than 0 is stored into seq.
    return field == 0 ? v.String(out.service_method) : v.Uint(out.seq);
  });
}

base::Status DecodeResponseHeader(gob::Decoder& decoder, gob::TypeId type, RpcResponseHeader& out) {
  return decoder.DecodeStruct(type, kResponseType, [&](int field, Value& v) -> base::Status {
    switch (field) {
      case 0:
        return v.String(out.service_method);
      case 1:
        return v.Uint(out.seq);
      default:
        return v.String(out.error);
    }
  });
}

base::Status DecodeInvokeRequest(gob::Decoder& decoder, gob::TypeId type, RpcInvokeRequest& out) {
  return decoder.DecodeStruct(type, kInvokeRequestType, [&](int field, Value& v) -> base::Status {
    switch (field) {
      case 0:
        return v.String(out.payload);
      case 1:
        return v.String(out.request_id);
      case 2:
        return v.String(out.x_amzn_trace_id);
      case 3:
        // Part 0 is Seconds; any other part goes to Nanos.
        return v.Struct(kTimestampType, [&](int part, Value& t) {
          return t.Int(part == 0 ? out.deadline_seconds : out.deadline_nanos);
        });
      case 4:
        return v.String(out.invoked_function_arn);
      case 5:
        return v.String(out.cognito_identity_id);
      case 6:
        return v.String(out.cognito_identity_pool_id);
      default:
        return v.String(out.client_context);
    }
  });
}

base::Status DecodeInvokeResponse(gob::Decoder& decoder, gob::TypeId type, RpcInvokeResponse& out) {
  return decoder.DecodeStruct(type, kInvokeResponseType, [&](int field, Value& v) {
    // error is set to a fresh document only when the Error field arrives. When the field is
    // absent, out.error keeps whatever it held before.
    return field == 0 ? v.String(out.payload) : DecodeError(v, out.error.emplace());
  });
}

base::Status DecodeEmpty(gob::Decoder& decoder, gob::TypeId type) {
  // The callback stores nothing and accepts any field it is given.
  return decoder.DecodeStruct(type, kPingRequestType,
                              [](int, Value&) -> base::Status { return {}; });
}

void EncodeRequestHeader(gob::Encoder& encoder, const RpcRequestHeader& header, std::string& out) {
  encoder.Encode(
      kRequestType,
      [&](StructWriter& w) {
        // StructWriter leaves out zero values, so an empty service_method or a seq of 0 adds no
        // bytes.
        w.String(0, header.service_method);
        w.Uint(1, header.seq);
      },
      out);
}

void EncodeResponseHeader(gob::Encoder& encoder, const RpcResponseHeader& header,
                          std::string& out) {
  encoder.Encode(
      kResponseType,
      [&](StructWriter& w) {
        w.String(0, header.service_method);
        w.Uint(1, header.seq);
        w.String(2, header.error);
      },
      out);
}

void EncodeInvokeRequest(gob::Encoder& encoder, const RpcInvokeRequest& request, std::string& out) {
  encoder.Encode(
      kInvokeRequestType,
      [&](StructWriter& w) {
        w.String(0, request.payload);
        w.String(1, request.request_id);
        w.String(2, request.x_amzn_trace_id);
        // Deadline is always written; when both parts are zero, it holds only its terminating
        // zero.
        StructWriter deadline = w.Struct(3);
        deadline.Int(0, request.deadline_seconds);
        deadline.Int(1, request.deadline_nanos);
        deadline.End();
        w.String(4, request.invoked_function_arn);
        w.String(5, request.cognito_identity_id);
        w.String(6, request.cognito_identity_pool_id);
        w.String(7, request.client_context);
      },
      out);
}

void EncodeInvokeResponse(gob::Encoder& encoder, const RpcInvokeResponse& response,
                          std::string& out) {
  encoder.Encode(
      kInvokeResponseType,
      [&](StructWriter& w) {
        w.String(0, response.payload);
        // Encode still adds the End() after this early return.
        if (!response.error) return;  // a nil pointer is left out
        StructWriter error = w.Struct(1);
        error.String(0, response.error->message);
        error.String(1, response.error->type);
        // With no frames, Slice writes nothing and the loop does not run.
        error.Slice(2, response.error->stack_trace.size());
        for (const StackFrame& frame : response.error->stack_trace) {
          StructWriter f = error.Element();
          f.String(0, frame.path);
          f.Int(1, frame.line);
          f.String(2, frame.label);
          f.End();
        }
        error.End();
      },
      out);
}

void EncodePingRequest(gob::Encoder& encoder, std::string& out) {
  // The empty lambda leaves a value message of the type id and End() alone.
  encoder.Encode(
      kPingRequestType, [](StructWriter&) {}, out);
}

void EncodePingResponse(gob::Encoder& encoder, std::string& out) {
  encoder.Encode(
      kPingResponseType, [](StructWriter&) {}, out);
}

// Announced under the empty name of net/rpc's anonymous struct{}.
void EncodeInvalidRequest(gob::Encoder& encoder, std::string& out) {
  encoder.Encode(
      kInvalidRequestType, [](StructWriter&) {}, out);
}

}  // namespace lambda
