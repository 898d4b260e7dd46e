#include "models/post.h"

namespace models {
namespace {

base::Status WriteInstant(base::JsonWriter& out, const base::Instant& t) {
  std::string text = "\"";
  POSTS_TRY(base::AppendRfc3339(text, t));
  text.push_back('"');
  out.Raw(text);
  return {};
}

base::Status WriteHeaderMembers(base::JsonWriter& out, const RecordHeader& header) {
  out.Key("ID");
  out.Uint(header.ID);
  out.Key("CreatedAt");
  POSTS_TRY(WriteInstant(out, header.CreatedAt));
  out.Key("UpdatedAt");
  POSTS_TRY(WriteInstant(out, header.UpdatedAt));
  out.Key("DeletedAt");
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
  out.Key("Title");
  out.String(post.Title);
  out.Key("Body");
  out.String(post.Body);
  out.EndObject();
  return {};
}

base::Status WriteJson(base::JsonWriter& out, const std::vector<Post>& posts) {
  out.BeginArray();
  for (const Post& post : posts) POSTS_TRY(WriteJson(out, post));
  out.EndArray();
  return {};
}

}  // namespace models
