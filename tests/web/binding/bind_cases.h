// Table helpers for the body decoder tests: a request from a few parts, and one case per row of
// body in, fields and success out.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/http.h"
#include "web/binding/decoder.h"

namespace web::binding::testing {

inline base::HttpRequest MakeRequest(std::string_view content_type, std::string body,
                                     std::string query = "", std::string method = "POST") {
  base::HttpRequest request;
  request.method = std::move(method);
  if (!content_type.empty())
    base::AddHeader(request.header, "Content-Type", std::string(content_type));
  request.body = std::move(body);
  request.content_length = static_cast<std::int64_t>(request.body.size());
  request.url.path = "/api/v1/posts/";
  request.url.raw_query = std::move(query);
  return request;
}

// A record of two text fields, as the handlers' input records are. Its field view lists Body
// first, as the create record does; TitleFirst gives the other order.
struct TextRecord {
  std::string Title;
  std::string Body;
};
inline std::array<BindField, 2> FieldsOf(TextRecord& r) {
  return {{{"Body", &r.Body}, {"Title", &r.Title}}};
}
inline std::array<BindField, 2> TitleFirst(TextRecord& r) {
  return {{{"Title", &r.Title}, {"Body", &r.Body}}};
}

struct BindCase {
  std::string name;
  std::string body;
  bool ok;
  std::string title;
  std::string body_field;  // the record's Body
  std::string query = "";
};

// Runs every case into a fresh TextRecord through the decoder chosen for `content_type`.
inline void ExpectCases(std::string_view content_type, const std::vector<BindCase>& cases) {
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextRecord input;
    auto fields = FieldsOf(input);
    base::Status status = DecodeBody(MakeRequest(content_type, c.body, c.query), fields);
    EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message());
    EXPECT_EQ(input.Title, c.title);
    EXPECT_EQ(input.Body, c.body_field);
  }
}

}  // namespace web::binding::testing
