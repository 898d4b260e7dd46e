#include "pg/client_error.h"

#include <utility>

namespace pg {

base::Error ClientError(std::string message) {
  return base::Error(std::move(message), kClientErrorKind);
}

base::Error JoinErrors(const base::Error& first, const base::Error& second) {
  std::string text;
  text.reserve(first.message().size() + 2 + second.message().size());
  text.append(first.message()).append("; ").append(second.message());
  return base::Error(std::move(text), kJoinedErrorKind);
}

}  // namespace pg
