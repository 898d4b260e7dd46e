// The binding step shared by the post handlers: decode, and on failure answer 400 at once.
#include "web/binding/bind_post_input.h"

#include "web/binding/decoder.h"

namespace web {
namespace {

base::Status Bind(RequestContext& c, BindFields fields) {
  base::Status decoded = binding::DecodeBody(c.request(), fields);
  if (!decoded) {
    c.AbortWithStatus(400);
    c.RecordError(decoded.error()).SetType(kErrorTypeBind);
  }
  return decoded;
}

}  // namespace

base::Status BindPostInput(RequestContext& c, CreatePostInput& input) {
  return Bind(c, FieldsOf(input));
}

base::Status BindPostInput(RequestContext& c, UpdatePostInput& input) {
  return Bind(c, FieldsOf(input));
}

}  // namespace web
