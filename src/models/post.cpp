#include "models/post.h"

namespace models {
namespace {

base::Status WriteInstant(base::JsonWriter& out, const base::Instant& t) {
  char text[base::kMaxRfc3339Length];
  POSTS_TRY_ASSIGN(std::size_t length, base::FormatRfc3339(t, text));
  out.PlainString(std::string_view(text, length));
  return {};
}

base::Status WriteHeaderMembers(base::JsonWriter& out, const RecordHeader& header) {
  out.PlainKey("ID");
  out.Uint(header.ID);
  out.PlainKey("CreatedAt");
  POSTS_TRY(WriteInstant(out, header.CreatedAt));
  out.PlainKey("UpdatedAt");
  POSTS_TRY(WriteInstant(out, header.UpdatedAt));
  out.PlainKey("DeletedAt");
  if (header.DeletedAt.has_value()) {
    POSTS_TRY(WriteInstant(out, *header.DeletedAt));
  } else {
    out.Null();
  }
  return {};
}

}  // namespace

base::Status WriteJson(base::JsonWriter& out, const RecordHeader& header) {
  out.BeginObject();
  POSTS_TRY(WriteHeaderMembers(out, header));
  out.EndObject();
  return {};
}

base::Status WriteJson(base::JsonWriter& out, const Post& post) {
  out.BeginObject();
  POSTS_TRY(WriteHeaderMembers(out, post));
  out.PlainKey("Title");
  out.String(post.Title);
  out.PlainKey("Body");
  out.String(post.Body);
  out.EndObject();
  return {};
}

base::Status WriteJson(base::JsonWriter& out, const std::vector<Post>& posts) {
  out.BeginArray();
  for (const Post& post : posts) {
    POSTS_TRY(WriteJson(out, post));
    if (out.over_limit()) {
      return base::Fail("json: the list is larger than the size limit", base::kJsonSizeLimitKind);
    }
  }
  out.EndArray();
  return {};
}

}  // namespace models
