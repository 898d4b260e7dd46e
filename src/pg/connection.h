// One client connection to a PostgreSQL server: opened by the connect procedure (attempts, TLS,
// startup, authentication, session check), then a message channel that the statement layer
// drives, plus simple-protocol queries for what the client itself needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pg/net/stream.h"
#include "pg/settings/conn_config.h"
#include "pg/wire/backend.h"
#include "pg/wire/message_reader.h"

namespace pg {

// Kind name of connect failures, whose text is
// "failed to connect to `host=H user=U database=D`: failure (reason)".
inline constexpr base::ErrorKind kConnectErrorKind = "ConnectError";

// What a simple-protocol query returned: the rows of every statement in it, values as text.
struct SimpleResult {
  std::vector<std::string> command_tags;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class Connection {
 public:
  // Opens a connection by the configuration's attempts, in order, until one succeeds or the stop
  // rule ends the procedure; only the last failure is reported (kind kConnectErrorKind, or
  // kServerErrorKind never: a server error is that failure's reason). Blocks for at most the
  // configured connect timeout per host.
  static base::Result<std::unique_ptr<Connection>> Connect(const ConnConfig& config);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The message channel. Frontend messages are appended to send_buffer() (with FrontendWriter)
  // and written together by Flush(), which empties it. Receive() returns the next message that
  // the caller must handle: ParameterStatus is recorded, NoticeResponse and NotificationResponse
  // are skipped, ReadyForQuery also updates transaction_status(). The body stays valid until the
  // next Receive(). A write, read or framing failure closes the connection.
  std::string& send_buffer() { return send_; }
  base::Status Flush();
  // Whether the last Flush() failed before any byte of it was written, so that nothing of it
  // reached the server.
  bool last_flush_sent_nothing() const { return flush_sent_nothing_; }
  base::Result<BackendMessage> Receive();

  // The deadline for every following read and write; none by default once connected.
  void SetDeadline(Deadline deadline) { stream_.set_deadline(deadline); }

  // The liveness check of an idle connection: waits up to `wait` for input. Nothing arriving means
  // usable. A failure, the end of the stream or any message other than notices and parameter
  // reports (an idle session is sent nothing else; a server ending it sends an error first)
  // closes the connection and is returned.
  base::Status CheckIdle(std::chrono::milliseconds wait);

  // Sends `sql` with the simple query protocol and reads until ReadyForQuery. A server error is
  // returned after the rest of the answer has been read, the connection staying usable; any
  // other failure closes it. Values of every row are kept as text: for small answers only.
  base::Result<SimpleResult> SimpleQuery(std::string_view sql);

  // 'I' idle, 'T' in a transaction block, 'E' in a failed transaction block: as of the last
  // ReadyForQuery.
  char transaction_status() const { return transaction_status_; }
  bool is_closed() const { return !stream_.is_open(); }
  bool is_tls() const { return stream_.is_tls(); }

  // The value of a parameter the server reported (ParameterStatus), or nullopt.
  std::optional<std::string_view> parameter(std::string_view name) const;
  int32_t process_id() const { return key_.process_id; }
  int32_t secret_key() const { return key_.secret_key; }

  // Says goodbye to the server (Terminate, best effort) and closes the socket. Idempotent.
  void Close();

 private:
  friend class ConnectionOpener;
  Connection() = default;

  // Marks the connection unusable after a failed read or write, returning `error`.
  base::Error Broken(base::Error error);
  // Records a reported parameter. A server reports a dozen or so; past kMaxParameters distinct
  // names (each lookup is a scan) the report is refused as a protocol violation.
  base::Status SetParameter(std::string_view name, std::string_view value);
  static constexpr size_t kMaxParameters = 256;

  Stream stream_;
  MessageReader reader_;
  std::string send_;
  char transaction_status_ = 'I';
  bool flush_sent_nothing_ = false;
  bool ready_ = false;  // startup finished: Close() says goodbye
  BackendKeyData key_;
  std::vector<std::pair<std::string, std::string>> parameters_;
};

}  // namespace pg
