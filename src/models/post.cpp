#include "models/post.h"

#include <charconv>

namespace models {
namespace {

// An instant's text, kept while the next instants written are the same one.
struct InstantText {
  base::Instant instant;
  char text[base::kMaxRfc3339Length];
  std::size_t length = 0;
};

base::Status WriteInstant(base::JsonWriter& out, std::string_view key, const base::Instant& t,
                          InstantText& last) {
  if (last.length == 0 || !(last.instant == t)) {
    POSTS_TRY_ASSIGN(last.length, base::FormatRfc3339(t, last.text));
    last.instant = t;
  }
  out.PlainStringMember(key, std::string_view(last.text, last.length));
  return {};
}

// Each member in one write: lists write thousands of them.
base::Status WriteHeaderMembers(base::JsonWriter& out, const RecordHeader& header) {
  char id[24];
  out.PlainMember("ID", std::string_view(id, std::to_chars(id, id + sizeof id, header.ID).ptr));
  // A record never updated has one instant twice (and a deleted one often a third time): it is
  // formatted once.
  InstantText text;
  POSTS_TRY(WriteInstant(out, "CreatedAt", header.CreatedAt, text));
  POSTS_TRY(WriteInstant(out, "UpdatedAt", header.UpdatedAt, text));
  if (header.DeletedAt.has_value()) {
    POSTS_TRY(WriteInstant(out, "DeletedAt", *header.DeletedAt, text));
  } else {
    out.PlainMember("DeletedAt", "null");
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

namespace {

// A post and a post view write the same JSON.
template <typename P>
base::Status WritePost(base::JsonWriter& out, const P& post) {
  out.BeginObject();
  POSTS_TRY(WriteHeaderMembers(out, post));
  out.StringMember("Title", post.Title);
  out.StringMember("Body", post.Body);
  out.EndObject();
  return {};
}

template <typename P>
base::Status WritePosts(base::JsonWriter& out, const std::vector<P>& posts) {
  // About what each post takes besides its text (its keys, ID and instants, spelled embedded).
  constexpr std::size_t kPostOverhead = 176;
  std::size_t expected = 2;
  for (const P& post : posts) expected += kPostOverhead + post.Title.size() + post.Body.size();
  out.Reserve(expected);
  out.BeginArray();
  for (const P& post : posts) {
    POSTS_TRY(WritePost(out, post));
    if (out.over_limit()) {
      return base::Fail("json: the list is larger than the size limit", base::kJsonSizeLimitKind);
    }
  }
  out.EndArray();
  return {};
}

}  // namespace

base::Status WriteJson(base::JsonWriter& out, const Post& post) { return WritePost(out, post); }

base::Status WriteJson(base::JsonWriter& out, const PostView& post) { return WritePost(out, post); }

base::Status WriteJson(base::JsonWriter& out, const std::vector<Post>& posts) {
  return WritePosts(out, posts);
}

base::Status WriteJson(base::JsonWriter& out, const std::vector<PostView>& posts) {
  return WritePosts(out, posts);
}

}  // namespace models
