// Binding a request body into a record's fields, or answering 400 at once.
#pragma once

#include "base/error.h"
#include "web/binding/fields.h"
#include "web/request_context.h"

namespace web {

// Fills `fields` from the request body (or, for forms, the form and the query string) by the
// decoder its Content-Type selects. On failure the request is answered at once: status 400 is
// committed (unless a status already was) and the chain aborted; the error is recorded typed
// "bind", so neither the client nor the request log sees its text, and returned. Fields filled
// before the failure keep their values. Call at most once per request.
base::Status Bind(RequestContext& c, BindFields fields);

}  // namespace web
