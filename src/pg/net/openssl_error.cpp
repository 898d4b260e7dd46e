// OpenSSL error queue to text.
#include "pg/net/openssl_error.h"

#include <openssl/err.h>

namespace pg {

std::string OpenSslErrorText() {
  // Only the newest queued code is reported; clearing drops the older ones as well.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  // Codes without a registered reason text fall back to the full formatted code.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace pg
