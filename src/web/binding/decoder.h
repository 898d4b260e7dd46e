// Request-body decoders: each fills the text fields of an input record from one request format.
// A decoder returns an error when binding fails; fields it filled before the failure keep their
// values (which ones, depends on the format). Error texts are private: no client or log sees them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "web/binding/fields.h"

namespace web::binding {

using Decoder = base::Status (*)(const base::HttpRequest& request, BindFields fields);

base::Status DecodeJson(const base::HttpRequest& request, BindFields fields);
base::Status DecodeXml(const base::HttpRequest& request, BindFields fields);
base::Status DecodeYaml(const base::HttpRequest& request, BindFields fields);
base::Status DecodeToml(const base::HttpRequest& request, BindFields fields);
base::Status DecodeMsgpack(const base::HttpRequest& request, BindFields fields);
base::Status DecodeProtobuf(const base::HttpRequest& request, BindFields fields);
// URL-encoded body (POST/PUT with that media type) plus the query string.
base::Status DecodeForm(const base::HttpRequest& request, BindFields fields);
base::Status DecodeMultipart(const base::HttpRequest& request, BindFields fields);

// The media type that picks the decoder: the first Content-Type value cut before the first space
// or ";", compared exactly (no case folding, no trimming).
std::string_view SelectionMediaType(const base::HttpRequest& request);
// The decoder for a media type as SelectionMediaType gives it; the form decoder for anything
// unrecognised.
Decoder SelectDecoder(std::string_view media_type);

// Picks the decoder for `request` and runs it.
base::Status DecodeBody(const base::HttpRequest& request, BindFields fields);

}  // namespace web::binding
