// The persisted post record: a RecordHeader (ID and the three instants) followed by title and body.
// Plain values; their JSON form is written by WriteJson.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// {"ID":..,"CreatedAt":..,"UpdatedAt":..,"DeletedAt":..}; instants in RFC 3339, DeletedAt null when
// absent. Fails (writing a partial value) when an instant has no RFC 3339 form.
base::Status WriteJson(base::JsonWriter& out, const RecordHeader& header);
// The header's members flattened into the object, then "Title" and "Body".
base::Status WriteJson(base::JsonWriter& out, const Post& post);
// An array of posts; [] when empty. Stops with a base::kJsonSizeLimitKind error as soon as the
// output passes the writer's size limit.
base::Status WriteJson(base::JsonWriter& out, const std::vector<Post>& posts);

}  // namespace models
