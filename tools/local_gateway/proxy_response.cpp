/*
 * Parses a function's proxy response JSON into the ServerResponse the gateway sends, failing with
 * a "malformed Lambda proxy response" status at the first rule broken. ConvertProxyResponse finds
 * the five allowed members in one pass, checks statusCode with StatusCode, adds multiValueHeaders
 * and then headers through AddHeader, which validates each field and renames framing headers, and
 * last decodes the body. ScalarText turns a JSON scalar into header text for both header maps.
 */
#include "local_gateway/proxy_response.h"

#include <utility>

#include "base/ascii.h"
#include "base/http.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace local_gateway {
namespace {

using base::JsonValue;
using Type = base::JsonValue::Type;

// Names the gateway sets or that frame the message: a function's value would break the response,
// so it travels under another name, as API Gateway does.
constexpr std::string_view kRemapped[] = {
    "Connection", "Content-Length",    "Date",    "Keep-Alive",
    "Trailer",    "Transfer-Encoding", "Upgrade", "TE"};

base::Status Malformed(std::string what) {
  return base::Fail("malformed Lambda proxy response: " + what);
}

// A header value from a JSON scalar; false for arrays and objects.
bool ScalarText(const JsonValue& v, std::string& out) {
  // Strings and numbers both take text(); booleans become the words true and false; null, arrays
  // and objects are refused.
  switch (v.type()) {
    case Type::kString:
    case Type::kNumber:
      out = v.text();
      return true;
    case Type::kBool:
      out = v.boolean() ? "true" : "false";
      return true;
    default:
      return false;
  }
}

bool ValidFieldValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Refusing every control byte but tab (CR and LF among them) keeps a value from splitting into
    // a second header line; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Status AddHeader(HttpFields& out, const std::string& name, std::string value) {
  if (!base::IsHttpToken(name)) return Malformed("invalid header name \"" + name + "\"");
  if (!ValidFieldValue(value)) return Malformed("invalid value for header \"" + name + "\"");
  std::string sent = name;
  // The match ignores case, but the prefix keeps the name as sent, so "content-length" goes out as
  // "X-Amzn-Remapped-content-length".
  for (std::string_view r : kRemapped) {
    if (base::EqualsIgnoreCase(name, r)) sent = "X-Amzn-Remapped-" + name;
  }
  // Fields are appended, so repeated names stay as separate fields in arrival order.
  out.push_back({std::move(sent), std::move(value)});
  return {};
}

base::Result<int> StatusCode(const JsonValue& v) {
  std::string_view digits;
  // Any other JSON type leaves `digits` empty, which fails the size check below.
  if (v.type() == Type::kNumber || v.type() == Type::kString) digits = v.text();
  // Exactly three digits, the first 1-5: "404" and 404 pass, while 600, "099", "2e2" and "20"
  // fail.
  if (digits.size() != 3 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits[0] < '1' || digits[0] > '5') {
    POSTS_TRY(Malformed("statusCode must be an integer from 100 to 599"));
  }
  // "503" gives 5*100 + 0*10 + 3 = 503.
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

}  // namespace

base::Result<ServerResponse> ConvertProxyResponse(std::string_view document) {
  std::size_t consumed = 0;
  auto parsed = base::ParseJson(document, &consumed);
  if (!parsed) POSTS_TRY(Malformed(parsed.error().message()));
  // `consumed` marks where the JSON value ended; only whitespace may follow it.
  if (document.substr(consumed).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    POSTS_TRY(Malformed("data after the JSON document"));
  }
  if (parsed->type() != Type::kObject) POSTS_TRY(Malformed("not a JSON object"));

  const JsonValue* status = nullptr;
  const JsonValue* headers = nullptr;
  const JsonValue* multi = nullptr;
  const JsonValue* body = nullptr;
  const JsonValue* base64 = nullptr;
  // A repeated key overwrites its pointer, so its last occurrence wins; the pointers stay valid
  // because *parsed lives until the function returns.
  for (const auto& [key, value] : parsed->members()) {
    if (key == "statusCode") {
      status = &value;
    } else if (key == "headers") {
      headers = &value;
    } else if (key == "multiValueHeaders") {
      multi = &value;
    } else if (key == "body") {
      body = &value;
    } else if (key == "isBase64Encoded") {
      base64 = &value;
    } else {
      POSTS_TRY(Malformed("unexpected member \"" + key + "\""));
    }
  }

  ServerResponse res;
  if (status == nullptr) POSTS_TRY(Malformed("statusCode is missing"));
  POSTS_TRY_ASSIGN(res.status, StatusCode(*status));

  if (multi != nullptr && !multi->is_null()) {
    if (multi->type() != Type::kObject) POSTS_TRY(Malformed("multiValueHeaders is not an object"));
    for (const auto& [name, values] : multi->members()) {
      // A null list adds nothing, but a null item inside a list is refused by ScalarText.
      if (values.is_null()) continue;
      if (values.type() != Type::kArray) {
        POSTS_TRY(Malformed("multiValueHeaders \"" + name + "\" is not a list"));
      }
      for (const JsonValue& v : values.items()) {
        std::string text;
        if (!ScalarText(v, text)) POSTS_TRY(Malformed("invalid value for header \"" + name + "\""));
        POSTS_TRY(AddHeader(res.headers, name, std::move(text)));
      }
    }
  }
  if (headers != nullptr && !headers->is_null()) {
    if (headers->type() != Type::kObject) POSTS_TRY(Malformed("headers is not an object"));
    for (const auto& [name, v] : headers->members()) {
      if (v.is_null()) continue;
      bool in_multi = false;
      // The name comparison ignores case, and a name counts as in multiValueHeaders even when its
      // list there was null, so its single value is then dropped as well.
      if (multi != nullptr && multi->type() == Type::kObject) {
        for (const auto& m : multi->members()) in_multi |= base::EqualsIgnoreCase(m.first, name);
      }
      if (in_multi) continue;
      std::string text;
      if (!ScalarText(v, text)) POSTS_TRY(Malformed("invalid value for header \"" + name + "\""));
      POSTS_TRY(AddHeader(res.headers, name, std::move(text)));
    }
  }
  // The default is added only when neither map supplied a Content-Type field.
  if (FindField(res.headers, "Content-Type") == nullptr) {
    res.headers.push_back({"Content-Type", "application/json"});
  }

  bool is_base64 = false;
  if (base64 != nullptr && !base64->is_null()) {
    if (base64->type() != Type::kBool) POSTS_TRY(Malformed("isBase64Encoded is not a boolean"));
    is_base64 = base64->boolean();
  }
  if (body != nullptr && !body->is_null()) {
    if (body->type() != Type::kString) POSTS_TRY(Malformed("body is not a string"));
    // The flag matters only when a body is present; without one, res.body is left as constructed.
    if (is_base64) {
      auto decoded = base::Base64Decode(body->text());
      if (!decoded) POSTS_TRY(Malformed("body is not valid base64"));
      res.body = std::move(*decoded);
    } else {
      res.body = body->text();
    }
  }
  return res;
}

}  // namespace local_gateway
