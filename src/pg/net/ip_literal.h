// Whether a host as written in a connection string is an IP address rather than a name.
#pragma once

#include <string_view>

namespace pg {

// True for an IPv4 address in dotted decimal or an IPv6 address (a zone suffix "%..." included),
// without square brackets.
bool IsIpLiteral(std::string_view host);

}  // namespace pg
