// IP literal detection with the system's address parser.
#include "pg/net/ip_literal.h"

#include <arpa/inet.h>

#include <string>

namespace pg {

bool IsIpLiteral(std::string_view host) {
  if (host.empty()) return false;
  std::string text(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  // A zone ("fe80::1%eth0") follows the address; host names never contain a colon.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace pg
