// Turns a function's proxy response document into the HTTP response API Gateway sends, or says
// why the document is malformed (API Gateway then answers 502).
#pragma once

#include <string_view>

#include "base/error.h"
#include "local_gateway/http_server.h"

namespace local_gateway {

// The document must be one JSON object holding only "statusCode" (an integer 100-599, or its
// digits as a string), "headers" (object of scalars), "multiValueHeaders" (object of arrays of
// scalars), "body" (string) and "isBase64Encoded" (boolean); each may be null except statusCode.
// Header names and values must be valid HTTP (no line breaks). multiValueHeaders and headers are
// merged, a name in both taking the multi-value list; a base64 body is decoded. Framing headers
// that would clash with the gateway's own (Content-Length, Transfer-Encoding, Connection, Date,
// ...) are renamed "X-Amzn-Remapped-<name>", and Content-Type defaults to application/json.
base::Result<ServerResponse> ConvertProxyResponse(std::string_view document);

}  // namespace local_gateway
