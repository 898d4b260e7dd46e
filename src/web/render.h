// Render JSON: the one way handlers answer, with a status and a one-member object such as
// {"message":"pong"}. Values are written by ADL functions
//   base::Status WriteJson(base::JsonWriter&, const T&)
// declared beside their types; this header provides them for strings and error values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "web/request_context.h"

namespace web {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

base::Status WriteJson(base::JsonWriter& out, std::string_view s);
// By the error's public fields: its detail when it has one, else {}. The message is never written.
base::Status WriteJson(base::JsonWriter& out, const base::Error& error);

namespace internal {
// Sets the status and, when none is set, the JSON content type.
void PrepareJsonResponse(RequestContext& c, int code);
// Writes `body`; or, when encoding failed, records the error as private, answers 500 (unless a
// status is committed) with {"error":{}} and aborts.
void FinishJsonResponse(RequestContext& c, const std::string& body, base::Status encoded);
}  // namespace internal

// Sets the status (kept when already committed), sets the JSON content type unless one is set,
// encodes {"<member>": value} completely in memory with HTML escaping, then writes it as the body.
// On an encoding failure nothing of the value is written: the error is recorded (private), the
// chain aborted, and the answer is 500 {"error":{}} (or the committed status with that body).
template <typename T>
void RenderJson(RequestContext& c, int code, std::string_view member, const T& value) {
  internal::PrepareJsonResponse(c, code);
  std::string body;
  base::JsonWriter out(body, /*escape_html=*/true);
  out.BeginObject();
  out.Key(member);
  base::Status encoded = WriteJson(out, value);
  if (encoded) out.EndObject();
  internal::FinishJsonResponse(c, body, std::move(encoded));
}

}  // namespace web
