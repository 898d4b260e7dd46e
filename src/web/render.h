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
// Writes `body`, the encoding `out` wrote (in the embedded form when the writer is embedded); or,
// when encoding failed, records the error as private, answers 500 (unless a status is committed)
// with
// {"error":{}} and aborts.
void FinishJsonResponse(RequestContext& c, const base::JsonWriter& out, std::string body,
                        base::Status encoded);
}  // namespace internal

namespace internal {
// RenderJson with the writer's size limit set to `limit`; false, with nothing written, when the
// encoding passes it.
template <typename T>
bool RenderJsonLimited(RequestContext& c, int code, std::string_view member, const T& value,
                       std::size_t limit) {
  PrepareJsonResponse(c, code);
  std::string body;
  base::JsonWriter out(body, /*escape_html=*/true, /*embedded=*/c.TakesEmbeddedJson());
  out.set_size_limit(limit);
  out.BeginObject();
  out.Key(member);
  base::Status encoded = WriteJson(out, value);
  if (encoded) out.EndObject();
  if (encoded ? out.over_limit() : encoded.error().kind() == base::kJsonSizeLimitKind) {
    return false;
  }
  FinishJsonResponse(c, out, std::move(body), std::move(encoded));
  return true;
}
}  // namespace internal

// Sets the status (kept when already committed), sets the JSON content type unless one is set,
// encodes {"<member>": value} completely in memory with HTML escaping, then writes it as the body.
// When the writer takes the body as an embedded JSON text, the encoding is written in that form
// directly (one pass over the value's bytes); the bytes the client gets are the same.
// On an encoding failure nothing of the value is written: the error is recorded (private), the
// chain aborted, and the answer is 500 {"error":{}} (or the committed status with that body).
template <typename T>
void RenderJson(RequestContext& c, int code, std::string_view member, const T& value) {
  (void)internal::RenderJsonLimited(c, code, member, value, static_cast<std::size_t>(-1));
}

// RenderJson within the writer's body budget (what the response can carry): when the encoding
// would pass it, nothing is written (status and content type set only) and false is returned, so
// that the caller answers otherwise. A list stops encoding as soon as it passes the budget.
template <typename T>
[[nodiscard]] bool RenderJsonWithinBudget(RequestContext& c, int code, std::string_view member,
                                          const T& value) {
  return internal::RenderJsonLimited(c, code, member, value, c.BodyBudget());
}

}  // namespace web
