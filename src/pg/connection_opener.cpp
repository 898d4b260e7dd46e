#include "pg/connection_opener.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "pg/auth/md5.h"
#include "pg/auth/scram.h"
#include "pg/wire/frontend.h"
#include "pg/wire/server_error.h"

namespace pg {
namespace {

AttemptFailure Failure(std::string failure, std::optional<base::Error> reason = std::nullopt) {
  return AttemptFailure{std::move(failure), std::move(reason)};
}

std::unexpected<AttemptFailure> Fails(std::string failure,
                                      std::optional<base::Error> reason = std::nullopt) {
  return std::unexpected(Failure(std::move(failure), std::move(reason)));
}

constexpr char kUnexpectedMessage[] = "received unexpected message";
constexpr std::string_view kClientEncoding = "client_encoding";

constexpr char kSaslFailure[] = "failed SASL auth";

// Wipes a buffer that held a secret before it is reused or freed.
void Wipe(std::string& buffer) {
  OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace

AttemptResult<std::unique_ptr<Connection>> ConnectionOpener::Open(const ConnConfig& config,
                                                                  const DialTarget& target,
                                                                  Deadline deadline) {
  auto stream = DialTargetStream(target, deadline);
  if (!stream) return Fails("dial error", std::move(stream).error());
  std::unique_ptr<Connection> conn(new Connection());
  conn->stream_ = std::move(*stream);
  ConnectionOpener opener(config, *conn, target.tls != nullptr);
  if (target.tls) {
    if (auto tls = opener.NegotiateTls(*target.tls); !tls) return std::unexpected(tls.error());
  }
  if (auto sent = opener.SendStartup(); !sent) return std::unexpected(sent.error());
  if (auto authenticated = opener.Authenticate(); !authenticated) {
    return std::unexpected(authenticated.error());
  }
  if (auto encoding = CheckClientEncoding(*conn); !encoding)
    return std::unexpected(encoding.error());
  conn->ready_ = true;
  conn->SetDeadline(std::nullopt);
  return conn;
}

AttemptResult<void> ConnectionOpener::CheckClientEncoding(const Connection& conn) {
  // A server that reports nothing is taken at the word of the startup message.
  auto encoding = conn.parameter(kClientEncoding);
  if (!encoding || base::EqualsIgnoreCase(*encoding, "UTF8")) return {};
  constexpr size_t kShown = 64;
  std::string shown(encoding->substr(0, kShown));
  return Fails("unsupported client encoding",
               base::Error("the server speaks " + shown + "; this client sends UTF-8 only"));
}

AttemptResult<void> ConnectionOpener::NegotiateTls(const TlsClientConfig& tls) {
  std::string& out = conn_.send_;
  out.clear();
  FrontendWriter(out).SslRequest();
  if (auto written = conn_.stream_.Write(out); !written) {
    return Fails("tls error", std::move(written).error());
  }
  out.clear();
  auto answer = conn_.stream_.ReadByte();
  if (!answer) return Fails("tls error", std::move(answer).error());
  if (*answer != 'S') return Fails("tls error", base::Error("server refused TLS connection"));
  // Bytes that arrived with the answer were not protected by TLS: someone in the middle may have
  // injected them (the protocol documentation warns of this).
  if (conn_.stream_.HasUnreadBytes()) {
    return Fails("tls error", base::Error("received unencrypted data after SSL response"));
  }
  auto session = tls.NewSession();
  if (!session) return Fails("tls error", std::move(session).error());
  if (auto started = conn_.stream_.StartTls(std::move(*session)); !started) {
    return Fails("tls error", std::move(started).error());
  }
  return {};
}

AttemptResult<void> ConnectionOpener::SendStartup() {
  std::vector<std::pair<std::string_view, std::string_view>> params;
  params.reserve(config_.runtime_params.size() + 3);
  bool names_encoding = false;
  for (const auto& [name, value] : config_.runtime_params) {
    params.emplace_back(name, value);
    names_encoding = names_encoding || base::EqualsIgnoreCase(name, kClientEncoding);
  }
  // Every text this client sends is UTF-8. The server's default client encoding (its
  // configuration, or a role's or database's setting) may be another, in which UTF-8 text is
  // mangled and simple-protocol literals can be broken out of, so the session is told. A
  // connection string that names an encoding is obeyed, and checked after startup.
  if (!names_encoding) params.emplace_back(kClientEncoding, "UTF8");
  params.emplace_back("user", config_.user);
  if (!config_.database.empty()) params.emplace_back("database", config_.database);
  std::string& out = conn_.send_;
  out.clear();
  if (auto encoded = FrontendWriter(out).Startup(params); !encoded) {
    return Fails("failed to write startup message", std::move(encoded).error());
  }
  auto written = conn_.stream_.Write(out);
  out.clear();
  if (!written) return Fails("failed to write startup message", std::move(written).error());
  return {};
}

AttemptFailure ConnectionOpener::ServerErrorFailure(std::string_view body) const {
  ServerError fields;
  if (auto decoded = DecodeErrorFields(body, fields); !decoded) {
    return Failure("failed to receive message", std::move(decoded).error());
  }
  const std::string& code = fields.code;
  bool ends = code == "28P01" || code == "3D000" || code == "42501" || (code == "28000" && tls_);
  AttemptFailure failure = Failure("server error", MakeServerError(std::move(fields)));
  failure.ends_procedure = ends;
  return failure;
}

AttemptResult<void> ConnectionOpener::SendPassword(std::string_view password) {
  std::string& out = conn_.send_;
  out.clear();
  base::Status sent = FrontendWriter(out).Password(password);
  if (sent) sent = conn_.stream_.Write(out);
  Wipe(out);
  if (!sent) return Fails("failed to write password message", std::move(sent).error());
  return {};
}

AttemptResult<void> ConnectionOpener::Authenticate() {
  bool authenticated = false;
  for (;;) {
    auto message = conn_.reader_.Next(conn_.stream_);
    if (!message) return Fails("failed to receive message", std::move(message).error());
    switch (message->type) {
      case backend::kAuthentication: {
        auto auth = DecodeAuthentication(message->body);
        if (!auth) return Fails("failed to receive message", std::move(auth).error());
        if (authenticated) return Fails(kUnexpectedMessage);
        switch (auth->code) {
          case AuthCode::kOk:
            authenticated = true;
            break;
          case AuthCode::kCleartextPassword:
            if (auto sent = SendPassword(config_.password); !sent) return sent;
            break;
          case AuthCode::kMd5Password: {
            std::string response = Md5PasswordResponse(config_.user, config_.password, auth->data);
            auto sent = SendPassword(response);
            Wipe(response);
            if (!sent) return sent;
            break;
          }
          case AuthCode::kSasl:
            if (auto exchanged = SaslExchange(auth->data); !exchanged) return exchanged;
            break;
          case AuthCode::kGss:
          case AuthCode::kGssContinue:
          case AuthCode::kSspi:
            return Fails("failed GSS auth", base::Error("no GSSAPI provider available"));
          default:
            return Fails(kUnexpectedMessage);
        }
        break;
      }
      case backend::kErrorResponse:
        return std::unexpected(ServerErrorFailure(message->body));
      case backend::kNoticeResponse:
        break;
      case backend::kBackendKeyData:
      case backend::kParameterStatus:
      case backend::kReadyForQuery: {
        // These only follow a successful authentication.
        if (!authenticated) return Fails(kUnexpectedMessage);
        if (message->type == backend::kBackendKeyData) {
          auto key = DecodeBackendKeyData(message->body);
          if (!key) return Fails("failed to receive message", std::move(key).error());
          conn_.key_ = *key;
        } else if (message->type == backend::kParameterStatus) {
          auto status = DecodeParameterStatus(message->body);
          if (!status) return Fails("failed to receive message", std::move(status).error());
          if (auto set = conn_.SetParameter(status->name, status->value); !set) {
            return Fails("failed to receive message", std::move(set).error());
          }
        } else {
          auto status = DecodeReadyForQuery(message->body);
          if (!status) return Fails("failed to receive message", std::move(status).error());
          conn_.transaction_status_ = *status;
          return {};
        }
        break;
      }
      default:
        return Fails(kUnexpectedMessage);
    }
  }
}

AttemptResult<void> ConnectionOpener::SaslExchange(std::string_view mechanisms) {
  auto offered = SaslOffers(mechanisms, kScramSha256);
  if (!offered) return Fails(kSaslFailure, std::move(offered).error());
  if (!*offered) {
    return Fails(kSaslFailure, base::Error("server does not support SCRAM-SHA-256"));
  }
  auto nonce = ScramClient::NewNonce();
  if (!nonce) return Fails(kSaslFailure, std::move(nonce).error());
  ScramClient scram(config_.password, std::move(*nonce));
  std::string& out = conn_.send_;

  // Reads the next SASL step of `expected` code; an ErrorResponse is the reason of the failure.
  auto next_step = [&](AuthCode expected,
                       std::string_view step) -> AttemptResult<std::string_view> {
    auto message = conn_.reader_.Next(conn_.stream_);
    if (!message) return Fails(kSaslFailure, std::move(message).error());
    if (message->type == backend::kErrorResponse) {
      AttemptFailure failure = ServerErrorFailure(message->body);
      failure.failure = kSaslFailure;
      failure.ends_procedure = false;  // only server errors outside the exchange stop the procedure
      return std::unexpected(std::move(failure));
    }
    if (message->type != backend::kAuthentication) {
      return Fails(kSaslFailure, base::Error("invalid SCRAM exchange: unexpected message in place "
                                             "of the " +
                                             std::string(step)));
    }
    auto auth = DecodeAuthentication(message->body);
    if (!auth) return Fails(kSaslFailure, std::move(auth).error());
    if (auth->code != expected) {
      // Notably AuthenticationOk before the server has proved that it knows the password's
      // secret: accepting it would let anyone in the middle pose as the server.
      return Fails(kSaslFailure, base::Error("invalid SCRAM exchange: unexpected authentication "
                                             "request in place of the " +
                                             std::string(step)));
    }
    return auth->data;
  };

  out.clear();
  base::Status sent =
      FrontendWriter(out).SaslInitialResponse(kScramSha256, scram.ClientFirstMessage());
  if (sent) sent = conn_.stream_.Write(out);
  out.clear();
  if (!sent) return Fails(kSaslFailure, std::move(sent).error());

  auto server_first = next_step(AuthCode::kSaslContinue, "server-first-message");
  if (!server_first) return std::unexpected(std::move(server_first).error());
  auto client_final = scram.ClientFinalMessage(*server_first);
  if (!client_final) return Fails(kSaslFailure, std::move(client_final).error());
  FrontendWriter(out).SaslResponse(*client_final);
  sent = conn_.stream_.Write(out);
  Wipe(out);
  Wipe(*client_final);
  if (!sent) return Fails(kSaslFailure, std::move(sent).error());

  auto server_final = next_step(AuthCode::kSaslFinal, "server-final-message");
  if (!server_final) return std::unexpected(std::move(server_final).error());
  if (auto verified = scram.VerifyServerFinal(*server_final); !verified) {
    return Fails(kSaslFailure, std::move(verified).error());
  }
  return {};
}

}  // namespace pg
