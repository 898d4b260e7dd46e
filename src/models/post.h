// The persisted post record: a RecordHeader (ID and the three instants) followed by title and body.
// Plain values; their JSON form is written by WriteJson.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace models {

struct RecordHeader {
  std::uint64_t ID = 0;  // 0 until stored
  base::Instant CreatedAt;
  base::Instant UpdatedAt;
  std::optional<base::Instant> DeletedAt;  // absent while live
};

struct Post : RecordHeader {
  std::string Title;
  std::string Body;
};

// A post read in place: its title and body are views into the buffer that holds what was read,
// valid while that buffer is. Lists are answered from these, without copying the text.
struct PostView : RecordHeader {
  std::string_view Title;
  std::string_view Body;
};

// {"ID":..,"CreatedAt":..,"UpdatedAt":..,"DeletedAt":..}; instants in RFC 3339, DeletedAt null when
// absent. Fails (writing a partial value) when an instant has no RFC 3339 form.
base::Status WriteJson(base::JsonWriter& out, const RecordHeader& header);
// The header's members flattened into the object, then "Title" and "Body"; the same for a view.
base::Status WriteJson(base::JsonWriter& out, const Post& post);
base::Status WriteJson(base::JsonWriter& out, const PostView& post);
// An array of posts; [] when empty. Stops with a base::kJsonSizeLimitKind error as soon as the
// output passes the writer's size limit.
base::Status WriteJson(base::JsonWriter& out, const std::vector<Post>& posts);
base::Status WriteJson(base::JsonWriter& out, const std::vector<PostView>& posts);

}  // namespace models
