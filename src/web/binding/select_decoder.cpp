// Which decoder serves which Content-Type.
#include <string_view>

#include "web/binding/decoder.h"

namespace web::binding {

std::string_view SelectionMediaType(const base::HttpRequest& request) {
  std::string_view content_type = base::HeaderValue(request.header, "Content-Type");
  return content_type.substr(0, content_type.find_first_of(" ;"));
}

Decoder SelectDecoder(std::string_view media_type) {
  struct Entry {
    std::string_view media_type;
    Decoder decoder;
  };
  static constexpr Entry kTable[] = {
      {"application/json", DecodeJson},
      {"application/xml", DecodeXml},
      {"text/xml", DecodeXml},
      {"application/x-yaml", DecodeYaml},
      {"application/toml", DecodeToml},
      {"application/x-msgpack", DecodeMsgpack},
      {"application/msgpack", DecodeMsgpack},
      {"multipart/form-data", DecodeMultipart},
      {"application/x-protobuf", DecodeProtobuf},
  };
  for (const Entry& e : kTable) {
    if (e.media_type == media_type) return e.decoder;
  }
  return DecodeForm;
}

base::Status DecodeBody(const base::HttpRequest& request, BindFields fields) {
  return SelectDecoder(SelectionMediaType(request))(request, fields);
}

}  // namespace web::binding
