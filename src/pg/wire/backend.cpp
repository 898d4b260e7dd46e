#include "pg/wire/backend.h"

#include <charconv>
#include <string>

namespace pg {
namespace {

// Bounds-checked reading of a message body. A read past the end sets `failed` and yields zeros or
// empty views, so a decoder checks once at the end.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}

  bool failed() const { return failed_; }
  size_t remaining() const { return rest_.size(); }
  bool done() const { return !failed_ && rest_.empty(); }

  uint8_t Byte() {
    if (!Need(1)) return 0;
    uint8_t v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return v;
  }
  int16_t Int16() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((U(0) << 8) | U(1));
    rest_.remove_prefix(2);
    return static_cast<int16_t>(v);
  }
  int32_t Int32() {
    if (!Need(4)) return 0;
    uint32_t v = (U(0) << 24) | (U(1) << 16) | (U(2) << 8) | U(3);
    rest_.remove_prefix(4);
    return static_cast<int32_t>(v);
  }
  std::string_view CString() {
    size_t end = rest_.find('\0');
    if (end == std::string_view::npos) {
      failed_ = true;
      return {};
    }
    std::string_view s = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return s;
  }
  std::string_view Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  std::string_view Rest() {
    std::string_view s = rest_;
    rest_ = {};
    return s;
  }

 private:
  bool Need(size_t n) {
    if (failed_ || rest_.size() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  uint32_t U(size_t i) const { return static_cast<uint8_t>(rest_[i]); }

  std::string_view rest_;
  bool failed_ = false;
};

std::unexpected<base::Error> Malformed(char type) {
  return std::unexpected(
      base::Error("received malformed " + std::string(BackendMessageName(type)) + " message"));
}

int32_t ParseInt32OrZero(std::string_view s) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string_view BackendMessageName(char type) {
  switch (type) {
    case backend::kAuthentication:
      return "Authentication";
    case backend::kBackendKeyData:
      return "BackendKeyData";
    case backend::kBindComplete:
      return "BindComplete";
    case backend::kCloseComplete:
      return "CloseComplete";
    case backend::kCommandComplete:
      return "CommandComplete";
    case backend::kCopyData:
      return "CopyData";
    case backend::kCopyDone:
      return "CopyDone";
    case backend::kCopyInResponse:
      return "CopyInResponse";
    case backend::kCopyOutResponse:
      return "CopyOutResponse";
    case backend::kCopyBothResponse:
      return "CopyBothResponse";
    case backend::kDataRow:
      return "DataRow";
    case backend::kEmptyQueryResponse:
      return "EmptyQueryResponse";
    case backend::kErrorResponse:
      return "ErrorResponse";
    case backend::kFunctionCallResponse:
      return "FunctionCallResponse";
    case backend::kNegotiateProtocolVersion:
      return "NegotiateProtocolVersion";
    case backend::kNoData:
      return "NoData";
    case backend::kNoticeResponse:
      return "NoticeResponse";
    case backend::kNotificationResponse:
      return "NotificationResponse";
    case backend::kParameterDescription:
      return "ParameterDescription";
    case backend::kParameterStatus:
      return "ParameterStatus";
    case backend::kParseComplete:
      return "ParseComplete";
    case backend::kPortalSuspended:
      return "PortalSuspended";
    case backend::kReadyForQuery:
      return "ReadyForQuery";
    case backend::kRowDescription:
      return "RowDescription";
    default:
      return "unknown";
  }
}

base::Result<size_t> CheckMessageLength(char type, uint32_t length) {
  if (length < 4) return base::Fail("received message with invalid length");
  size_t body = length - 4;
  size_t exact = SIZE_MAX;
  size_t max = kMaxControlBody;
  switch (type) {
    case backend::kBindComplete:
    case backend::kCloseComplete:
    case backend::kCopyDone:
    case backend::kEmptyQueryResponse:
    case backend::kNoData:
    case backend::kParseComplete:
    case backend::kPortalSuspended:
      exact = 0;
      break;
    case backend::kReadyForQuery:
      exact = 1;
      break;
    case backend::kBackendKeyData:
      exact = 8;
      break;
    case backend::kDataRow:
    case backend::kCopyData:
    case backend::kRowDescription:
    case backend::kFunctionCallResponse:
      max = kMaxDataBody;
      break;
    default:
      break;
  }
  if ((exact != SIZE_MAX && body != exact) || body > max) {
    return base::Fail("received " + std::string(BackendMessageName(type)) +
                      " message with invalid length " + std::to_string(length));
  }
  return body;
}

base::Result<Authentication> DecodeAuthentication(std::string_view body) {
  BodyReader r(body);
  Authentication auth;
  auth.code = static_cast<AuthCode>(r.Int32());
  if (r.failed()) return Malformed(backend::kAuthentication);
  switch (auth.code) {
    case AuthCode::kMd5Password:
      auth.data = r.Bytes(4);
      break;
    case AuthCode::kSasl:
    case AuthCode::kSaslContinue:
    case AuthCode::kSaslFinal:
    case AuthCode::kGssContinue:
      auth.data = r.Rest();
      break;
    default:
      break;
  }
  if (!r.done()) return Malformed(backend::kAuthentication);
  return auth;
}

base::Result<bool> SaslOffers(std::string_view mechanisms, std::string_view mechanism) {
  BodyReader r(mechanisms);
  bool found = false;
  for (;;) {
    std::string_view name = r.CString();
    if (r.failed()) return Malformed(backend::kAuthentication);
    if (name.empty()) break;
    found = found || name == mechanism;
  }
  if (!r.done()) return Malformed(backend::kAuthentication);
  return found;
}

base::Result<BackendKeyData> DecodeBackendKeyData(std::string_view body) {
  BodyReader r(body);
  BackendKeyData key;
  key.process_id = r.Int32();
  key.secret_key = r.Int32();
  if (!r.done()) return Malformed(backend::kBackendKeyData);
  return key;
}

base::Result<ParameterStatus> DecodeParameterStatus(std::string_view body) {
  BodyReader r(body);
  ParameterStatus status;
  status.name = r.CString();
  status.value = r.CString();
  if (!r.done()) return Malformed(backend::kParameterStatus);
  return status;
}

base::Result<char> DecodeReadyForQuery(std::string_view body) {
  BodyReader r(body);
  char status = static_cast<char>(r.Byte());
  if (!r.done() || (status != 'I' && status != 'T' && status != 'E')) {
    return Malformed(backend::kReadyForQuery);
  }
  return status;
}

base::Status DecodeErrorFields(std::string_view body, ServerError& out) {
  BodyReader r(body);
  for (;;) {
    char code = static_cast<char>(r.Byte());
    if (r.failed()) break;
    if (code == '\0') {
      if (r.remaining() != 0) break;
      return {};
    }
    std::string_view value = r.CString();
    if (r.failed()) break;
    switch (code) {
      case 'S':
        out.severity.assign(value);
        break;
      case 'C':
        out.code.assign(value);
        break;
      case 'M':
        out.message.assign(value);
        break;
      case 'D':
        out.detail.assign(value);
        break;
      case 'H':
        out.hint.assign(value);
        break;
      case 'P':
        out.position = ParseInt32OrZero(value);
        break;
      case 'p':
        out.internal_position = ParseInt32OrZero(value);
        break;
      case 'q':
        out.internal_query.assign(value);
        break;
      case 'W':
        out.where.assign(value);
        break;
      case 's':
        out.schema_name.assign(value);
        break;
      case 't':
        out.table_name.assign(value);
        break;
      case 'c':
        out.column_name.assign(value);
        break;
      case 'd':
        out.data_type_name.assign(value);
        break;
      case 'n':
        out.constraint_name.assign(value);
        break;
      case 'F':
        out.file.assign(value);
        break;
      case 'L':
        out.line = ParseInt32OrZero(value);
        break;
      case 'R':
        out.routine.assign(value);
        break;
      default:
        break;  // V (unlocalised severity) and future fields are not kept
    }
  }
  return Malformed(backend::kErrorResponse);
}

base::Result<std::string_view> DecodeCommandComplete(std::string_view body) {
  BodyReader r(body);
  std::string_view tag = r.CString();
  if (!r.done()) return Malformed(backend::kCommandComplete);
  return tag;
}

base::Status DecodeParameterDescription(std::string_view body, std::vector<uint32_t>& out) {
  BodyReader r(body);
  int16_t count = r.Int16();
  // Check the claimed count against the bytes present before sizing anything by it.
  if (r.failed() || count < 0 || r.remaining() != static_cast<size_t>(count) * 4) {
    return Malformed(backend::kParameterDescription);
  }
  out.clear();
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(r.Int32()));
  return {};
}

base::Status DecodeRowDescription(std::string_view body, std::vector<FieldDescription>& out) {
  constexpr size_t kMinFieldSize = 1 + 4 + 2 + 4 + 2 + 4 + 2;
  BodyReader r(body);
  int16_t count = r.Int16();
  if (r.failed() || count < 0 || r.remaining() < static_cast<size_t>(count) * kMinFieldSize) {
    return Malformed(backend::kRowDescription);
  }
  out.clear();
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    FieldDescription f;
    f.name = r.CString();
    f.table_oid = static_cast<uint32_t>(r.Int32());
    f.column = r.Int16();
    f.type_oid = static_cast<uint32_t>(r.Int32());
    f.type_size = r.Int16();
    f.type_modifier = r.Int32();
    f.format = r.Int16();
    out.push_back(f);
  }
  if (!r.done()) return Malformed(backend::kRowDescription);
  return {};
}

base::Status DecodeDataRow(std::string_view body,
                           std::vector<std::optional<std::string_view>>& out) {
  BodyReader r(body);
  int16_t count = r.Int16();
  if (r.failed() || count < 0 || r.remaining() < static_cast<size_t>(count) * 4) {
    return Malformed(backend::kDataRow);
  }
  out.clear();
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int32_t length = r.Int32();
    if (length == -1) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (length < 0) return Malformed(backend::kDataRow);
    out.emplace_back(r.Bytes(static_cast<size_t>(length)));
  }
  if (!r.done()) return Malformed(backend::kDataRow);
  return {};
}

base::Result<Notification> DecodeNotification(std::string_view body) {
  BodyReader r(body);
  Notification n;
  n.process_id = r.Int32();
  n.channel = r.CString();
  n.payload = r.CString();
  if (!r.done()) return Malformed(backend::kNotificationResponse);
  return n;
}

base::Result<NegotiateProtocolVersion> DecodeNegotiateProtocolVersion(std::string_view body) {
  BodyReader r(body);
  NegotiateProtocolVersion v;
  v.newest_minor = r.Int32();
  int32_t count = r.Int32();
  // Each option name takes at least its terminating zero byte.
  if (r.failed() || count < 0 || static_cast<size_t>(count) > r.remaining()) {
    return Malformed(backend::kNegotiateProtocolVersion);
  }
  v.unrecognized_options.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) v.unrecognized_options.push_back(r.CString());
  if (!r.done()) return Malformed(backend::kNegotiateProtocolVersion);
  return v;
}

}  // namespace pg
