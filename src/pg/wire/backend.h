// Decoding of the backend messages of the PostgreSQL protocol 3.0: the length rules that frame
// them and one decoder per message kind this client reads. Pure code over byte strings; decoded
// views point into the message body and live as long as it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pg/wire/server_error.h"

namespace pg {

// Type bytes of backend messages.
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kCopyData = 'd';
inline constexpr char kCopyDone = 'c';
inline constexpr char kCopyInResponse = 'G';
inline constexpr char kCopyOutResponse = 'H';
inline constexpr char kCopyBothResponse = 'W';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kFunctionCallResponse = 'V';
inline constexpr char kNegotiateProtocolVersion = 'v';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterDescription = 't';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

// One framed backend message; `body` excludes the type byte and the length field.
struct BackendMessage {
  char type = 0;
  std::string_view body;
};

// Every backend message starts with its type byte and a 32-bit length that counts itself.
inline constexpr size_t kHeaderSize = 5;
// Largest body accepted for messages that carry row data, and for all others.
inline constexpr size_t kMaxDataBody = size_t{1} << 30;
inline constexpr size_t kMaxControlBody = size_t{1} << 20;

// The body length of a message whose header holds `type` and `length`, checked against what that
// kind of message can hold (fixed sizes exactly). A failure is a protocol error: the stream is no
// longer usable.
base::Result<size_t> CheckMessageLength(char type, uint32_t length);

// A readable name of a message type for error texts ("ReadyForQuery", or "'x'" when unknown).
std::string_view BackendMessageName(char type);

// Authentication request codes.
enum class AuthCode : int32_t {
  kOk = 0,
  kKerberosV5 = 2,
  kCleartextPassword = 3,
  kMd5Password = 5,
  kGss = 7,
  kGssContinue = 8,
  kSspi = 9,
  kSasl = 10,
  kSaslContinue = 11,
  kSaslFinal = 12,
};

struct Authentication {
  AuthCode code = AuthCode::kOk;
  // kMd5Password: the 4-byte salt. kSasl: the mechanism list. kSaslContinue, kSaslFinal,
  // kGssContinue: the data. Otherwise empty.
  std::string_view data;
};
base::Result<Authentication> DecodeAuthentication(std::string_view body);
// Whether the mechanism list of an AuthenticationSASL request names `mechanism`.
base::Result<bool> SaslOffers(std::string_view mechanisms, std::string_view mechanism);

struct BackendKeyData {
  int32_t process_id = 0;
  int32_t secret_key = 0;
};
base::Result<BackendKeyData> DecodeBackendKeyData(std::string_view body);

struct ParameterStatus {
  std::string_view name;
  std::string_view value;
};
base::Result<ParameterStatus> DecodeParameterStatus(std::string_view body);

// The transaction status: 'I' idle, 'T' in a transaction, 'E' in a failed transaction.
base::Result<char> DecodeReadyForQuery(std::string_view body);

// ErrorResponse and NoticeResponse: fills the kept fields of `out`; numeric fields that do not
// hold a 32-bit integer stay 0, and unknown field codes are skipped.
base::Status DecodeErrorFields(std::string_view body, ServerError& out);

// The command tag, such as "INSERT 0 1".
base::Result<std::string_view> DecodeCommandComplete(std::string_view body);

// The parameter type OIDs of a prepared statement, replacing the contents of `out`.
base::Status DecodeParameterDescription(std::string_view body, std::vector<uint32_t>& out);

struct FieldDescription {
  std::string_view name;
  uint32_t table_oid = 0;
  int16_t column = 0;
  uint32_t type_oid = 0;
  int16_t type_size = 0;
  int32_t type_modifier = 0;
  int16_t format = 0;
};
// The result columns, replacing the contents of `out`.
base::Status DecodeRowDescription(std::string_view body, std::vector<FieldDescription>& out);

// The column values of one row (nullopt: NULL), replacing the contents of `out`.
base::Status DecodeDataRow(std::string_view body,
                           std::vector<std::optional<std::string_view>>& out);

struct Notification {
  int32_t process_id = 0;
  std::string_view channel;
  std::string_view payload;
};
base::Result<Notification> DecodeNotification(std::string_view body);

struct NegotiateProtocolVersion {
  int32_t newest_minor = 0;
  std::vector<std::string_view> unrecognized_options;
};
base::Result<NegotiateProtocolVersion> DecodeNegotiateProtocolVersion(std::string_view body);

}  // namespace pg
