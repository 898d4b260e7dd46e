// The records the post handlers bind request bodies into, their field views, and BindPostInput.
#pragma once

#include <array>
#include <string>

#include "base/error.h"
#include "web/binding/bind.h"
#include "web/binding/fields.h"
#include "web/request_context.h"

namespace controllers {

// Field order matters: formats that bind by position (MessagePack arrays) and failures that stop
// part-way fill the fields in the order FieldsOf gives them.
struct CreatePostInput {
  std::string Body;
  std::string Title;
};

struct UpdatePostInput {
  std::string Title;
  std::string Body;
};

inline std::array<web::BindField, 2> FieldsOf(CreatePostInput& in) {
  return {{{"Body", &in.Body}, {"Title", &in.Title}}};
}
inline std::array<web::BindField, 2> FieldsOf(UpdatePostInput& in) {
  return {{{"Title", &in.Title}, {"Body", &in.Body}}};
}

// Fills `input` from the request as web::Bind does: on failure 400 is committed at once, the
// error is recorded privately and returned, and the fields filled before it keep their values.
inline base::Status BindPostInput(web::RequestContext& c, CreatePostInput& input) {
  return web::Bind(c, FieldsOf(input));
}
inline base::Status BindPostInput(web::RequestContext& c, UpdatePostInput& input) {
  return web::Bind(c, FieldsOf(input));
}

}  // namespace controllers
