// The client's own error values for statements: their kind names, the texts that callers may
// match, and joined errors ("first; second"). None has public fields: each renders as {} in JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pg {

// A failure of this client (protocol, network, transaction or usage), not a server report.
inline constexpr base::ErrorKind kClientErrorKind = "ClientError";
// A statement that failed because its connection proved unusable before anything was sent; the
// pool tries such a statement again (at most three tries in all).
inline constexpr base::ErrorKind kBadConnKind = "BadConn";
// Two failures of one operation joined into one value.
inline constexpr base::ErrorKind kJoinedErrorKind = "JoinedError";

inline constexpr std::string_view kCommitRollbackText = "commit unexpectedly resulted in rollback";
inline constexpr std::string_view kBadConnectionText = "driver: bad connection";

base::Error ClientError(std::string message);

// "first; second", kind kJoinedErrorKind.
base::Error JoinErrors(const base::Error& first, const base::Error& second);

// Whether the statement behind `error` never reached the server, so that trying it again on
// another connection is safe.
inline bool IsBadConn(const base::Error& error) { return error.kind() == kBadConnKind; }

}  // namespace pg
