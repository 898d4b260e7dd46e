#include "pg/wire/frontend.h"

#include <limits>

namespace pg {
namespace {

constexpr size_t kMaxMessageLength = std::numeric_limits<int32_t>::max();
constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();

bool HasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

base::Status ZeroByteError(std::string_view what) {
  return base::Fail(std::string(what) + " contains a zero byte");
}

}  // namespace

FrontendWriter::Mark FrontendWriter::Begin(char type) {
  Mark mark{out_.size(), out_.size()};
  if (type != 0) {
    out_.push_back(type);
    ++mark.length_at;
  }
  out_.append(4, '\0');
  return mark;
}

base::Status FrontendWriter::End(Mark mark) {
  size_t length = out_.size() - mark.length_at;
  if (length > kMaxMessageLength) {
    out_.resize(mark.begin);
    return base::Fail("message too long for the protocol");
  }
  uint32_t n = static_cast<uint32_t>(length);
  size_t at = mark.length_at;
  out_[at] = static_cast<char>(n >> 24);
  out_[at + 1] = static_cast<char>(n >> 16);
  out_[at + 2] = static_cast<char>(n >> 8);
  out_[at + 3] = static_cast<char>(n);
  return {};
}

void FrontendWriter::Int16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
}

void FrontendWriter::Int32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  out_.push_back(static_cast<char>(u >> 24));
  out_.push_back(static_cast<char>(u >> 16));
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
}

void FrontendWriter::CString(std::string_view s) {
  out_.append(s);
  out_.push_back('\0');
}

void FrontendWriter::SslRequest() {
  Mark start = Begin(0);
  Int32(kSslRequestCode);
  (void)End(start);
}

void FrontendWriter::CancelRequest(int32_t process_id, int32_t secret_key) {
  Mark start = Begin(0);
  Int32(kCancelRequestCode);
  Int32(process_id);
  Int32(secret_key);
  (void)End(start);
}

base::Status FrontendWriter::Startup(
    std::span<const std::pair<std::string_view, std::string_view>> params) {
  for (const auto& [name, value] : params) {
    if (name.empty()) return base::Fail("startup parameter with an empty name");
    if (HasZeroByte(name) || HasZeroByte(value)) return ZeroByteError("startup parameter");
  }
  Mark start = Begin(0);
  Int32(kProtocolVersion3);
  for (const auto& [name, value] : params) {
    CString(name);
    CString(value);
  }
  out_.push_back('\0');
  return End(start);
}

base::Status FrontendWriter::Password(std::string_view password) {
  if (HasZeroByte(password)) return ZeroByteError("password");
  Mark start = Begin('p');
  CString(password);
  return End(start);
}

base::Status FrontendWriter::SaslInitialResponse(std::string_view mechanism,
                                                 std::string_view data) {
  if (HasZeroByte(mechanism)) return ZeroByteError("SASL mechanism name");
  if (data.size() > kMaxMessageLength) return base::Fail("message too long for the protocol");
  Mark start = Begin('p');
  CString(mechanism);
  Int32(static_cast<int32_t>(data.size()));
  out_.append(data);
  return End(start);
}

void FrontendWriter::SaslResponse(std::string_view data) {
  Mark start = Begin('p');
  out_.append(data);
  (void)End(start);
}

base::Status FrontendWriter::Query(std::string_view sql) {
  if (HasZeroByte(sql)) return ZeroByteError("query text");
  Mark start = Begin('Q');
  CString(sql);
  return End(start);
}

base::Status FrontendWriter::Parse(std::string_view statement, std::string_view sql,
                                   std::span<const uint32_t> param_types) {
  if (HasZeroByte(statement)) return ZeroByteError("statement name");
  if (HasZeroByte(sql)) return ZeroByteError("query text");
  if (param_types.size() > kMaxCount) return base::Fail("too many parameters");
  Mark start = Begin('P');
  CString(statement);
  CString(sql);
  Int16(static_cast<int16_t>(param_types.size()));
  for (uint32_t oid : param_types) Int32(static_cast<int32_t>(oid));
  return End(start);
}

base::Status FrontendWriter::Bind(std::string_view portal, std::string_view statement,
                                  std::span<const int16_t> param_formats,
                                  std::span<const BindValue> params,
                                  std::span<const int16_t> result_formats) {
  if (HasZeroByte(portal)) return ZeroByteError("portal name");
  if (HasZeroByte(statement)) return ZeroByteError("statement name");
  if (params.size() > kMaxCount || param_formats.size() > kMaxCount ||
      result_formats.size() > kMaxCount) {
    return base::Fail("too many parameters");
  }
  Mark start = Begin('B');
  CString(portal);
  CString(statement);
  Int16(static_cast<int16_t>(param_formats.size()));
  for (int16_t f : param_formats) Int16(f);
  Int16(static_cast<int16_t>(params.size()));
  for (const BindValue& v : params) {
    if (!v) {
      Int32(-1);
      continue;
    }
    if (v->size() > kMaxMessageLength) {
      out_.resize(start.begin);
      return base::Fail("message too long for the protocol");
    }
    Int32(static_cast<int32_t>(v->size()));
    out_.append(*v);
  }
  Int16(static_cast<int16_t>(result_formats.size()));
  for (int16_t f : result_formats) Int16(f);
  return End(start);
}

base::Status FrontendWriter::KindAndName(char type, char kind, std::string_view name) {
  if (HasZeroByte(name)) return ZeroByteError("statement name");
  Mark start = Begin(type);
  out_.push_back(kind);
  CString(name);
  return End(start);
}

base::Status FrontendWriter::Describe(char kind, std::string_view name) {
  return KindAndName('D', kind, name);
}

base::Status FrontendWriter::Execute(std::string_view portal, int32_t max_rows) {
  if (HasZeroByte(portal)) return ZeroByteError("portal name");
  Mark start = Begin('E');
  CString(portal);
  Int32(max_rows);
  return End(start);
}

base::Status FrontendWriter::Close(char kind, std::string_view name) {
  return KindAndName('C', kind, name);
}

void FrontendWriter::Sync() { (void)End(Begin('S')); }
void FrontendWriter::Flush() { (void)End(Begin('H')); }
void FrontendWriter::Terminate() { (void)End(Begin('X')); }

}  // namespace pg
