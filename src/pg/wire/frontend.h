// Encoding of the frontend messages of the PostgreSQL protocol 3.0 into a caller's reusable buffer.
// Pure code: no I/O. Several messages may be appended before one write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pg {

inline constexpr int32_t kProtocolVersion3 = 196608;  // 3.0
inline constexpr int32_t kSslRequestCode = 80877103;
inline constexpr int32_t kCancelRequestCode = 80877102;

// Format codes of parameters and result columns.
inline constexpr int16_t kTextFormat = 0;
inline constexpr int16_t kBinaryFormat = 1;

// A parameter value of Bind: its bytes, or NULL when empty.
using BindValue = std::optional<std::string_view>;

// Appends messages to `out`, which the caller owns and clears between writes. Every method that
// takes text sent as a zero-terminated string fails, appending nothing, when that text holds a zero
// byte; counts beyond the protocol's 16-bit fields fail the same way. Not thread-safe.
class FrontendWriter {
 public:
  explicit FrontendWriter(std::string& out) : out_(out) {}

  // Untyped start-up packets.
  void SslRequest();
  void CancelRequest(int32_t process_id, int32_t secret_key);
  // Protocol 3.0 with the parameters in the order given (names and values non-empty names).
  base::Status Startup(std::span<const std::pair<std::string_view, std::string_view>> params);

  // 'p' in its three roles: clear text or MD5 password, SASL initial response, SASL response.
  base::Status Password(std::string_view password);
  base::Status SaslInitialResponse(std::string_view mechanism, std::string_view data);
  void SaslResponse(std::string_view data);

  base::Status Query(std::string_view sql);
  // Parse: `param_types` holds one type OID per parameter (0: let the server infer).
  base::Status Parse(std::string_view statement, std::string_view sql,
                     std::span<const uint32_t> param_types);
  // Bind: `param_formats` may be empty (all text), hold one code (applies to all) or one per
  // parameter; likewise `result_formats` for the result columns.
  base::Status Bind(std::string_view portal, std::string_view statement,
                    std::span<const int16_t> param_formats, std::span<const BindValue> params,
                    std::span<const int16_t> result_formats);
  // `kind` is 'S' (statement) or 'P' (portal).
  base::Status Describe(char kind, std::string_view name);
  base::Status Execute(std::string_view portal, int32_t max_rows);
  base::Status Close(char kind, std::string_view name);
  void Sync();
  void Flush();
  void Terminate();

 private:
  struct Mark {
    size_t begin;      // where the message starts in the buffer
    size_t length_at;  // where its length field is
  };
  // Starts a message of `type` (0: untyped).
  Mark Begin(char type);
  // Fills in the length of the message; fails, dropping the message, when it is too long.
  base::Status End(Mark mark);
  void Int16(int16_t v);
  void Int32(int32_t v);
  void CString(std::string_view s);  // caller checked for zero bytes
  // Describe and Close: a kind byte and a name.
  base::Status KindAndName(char type, char kind, std::string_view name);

  std::string& out_;
};

}  // namespace pg
