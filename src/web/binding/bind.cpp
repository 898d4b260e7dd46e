#include "web/binding/bind.h"

#include "web/binding/decoder.h"

namespace web {

base::Status Bind(RequestContext& c, BindFields fields) {
  base::Status decoded = binding::DecodeBody(c.request(), fields);
  if (!decoded) {
    c.AbortWithStatus(400);
    c.RecordError(decoded.error()).SetType(kErrorTypeBind);
  }
  return decoded;
}

}  // namespace web
