#include "pg/connection.h"

#include <utility>

#include "pg/wire/frontend.h"
#include "pg/wire/server_error.h"

namespace pg {

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (!stream_.is_open()) return;
  if (ready_) {
    // Best effort and bounded: a server that stopped reading must not hold the caller.
    send_.clear();
    FrontendWriter(send_).Terminate();
    stream_.set_deadline(Clock::now() + std::chrono::seconds(1));
    (void)stream_.Write(send_);
    send_.clear();
  }
  stream_.Close();
  reader_.Clear();
  ready_ = false;
}

base::Error Connection::Broken(base::Error error) {
  ready_ = false;  // the stream's state is unknown: no goodbye
  stream_.Close();
  reader_.Clear();
  send_.clear();
  return error;
}

base::Status Connection::Flush() {
  size_t sent = 0;
  auto written = stream_.Write(send_, &sent);
  send_.clear();
  flush_sent_nothing_ = !written && sent == 0;
  if (!written) return std::unexpected(Broken(std::move(written).error()));
  return {};
}

base::Status Connection::CheckIdle(std::chrono::milliseconds wait) {
  if (!stream_.is_open()) return base::Fail("conn closed");
  const Deadline saved = stream_.deadline();
  stream_.set_deadline(Clock::now() + wait);
  for (;;) {
    auto message = reader_.Next(stream_);
    if (!message) {
      stream_.set_deadline(saved);
      // A partial message stays buffered in the reader, to be completed by the next read.
      if (IsTimeout(message.error())) return {};
      return std::unexpected(Broken(std::move(message).error()));
    }
    switch (message->type) {
      case backend::kNoticeResponse:
      case backend::kNotificationResponse:
        continue;
      case backend::kParameterStatus:
        if (auto status = DecodeParameterStatus(message->body);
            status && SetParameter(status->name, status->value)) {
          continue;
        }
        break;
      case backend::kErrorResponse: {
        ServerError fields;
        if (DecodeErrorFields(message->body, fields)) {
          stream_.set_deadline(saved);
          return std::unexpected(Broken(MakeServerError(std::move(fields))));
        }
        break;
      }
      default:
        break;
    }
    stream_.set_deadline(saved);
    return std::unexpected(Broken(base::Error("received unexpected message")));
  }
}

base::Status Connection::SetParameter(std::string_view name, std::string_view value) {
  for (auto& [n, v] : parameters_) {
    if (n == name) {
      v.assign(value);
      return {};
    }
  }
  if (parameters_.size() >= kMaxParameters) {
    return base::Fail("received too many ParameterStatus messages");
  }
  parameters_.emplace_back(std::string(name), std::string(value));
  return {};
}

std::optional<std::string_view> Connection::parameter(std::string_view name) const {
  for (const auto& [n, v] : parameters_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

base::Result<BackendMessage> Connection::Receive() {
  for (;;) {
    auto message = reader_.Next(stream_);
    if (!message) return std::unexpected(Broken(std::move(message).error()));
    switch (message->type) {
      case backend::kNoticeResponse:
      case backend::kNotificationResponse:
        continue;
      case backend::kParameterStatus: {
        auto status = DecodeParameterStatus(message->body);
        if (!status) return std::unexpected(Broken(std::move(status).error()));
        if (auto set = SetParameter(status->name, status->value); !set) {
          return std::unexpected(Broken(std::move(set).error()));
        }
        continue;
      }
      case backend::kReadyForQuery: {
        auto status = DecodeReadyForQuery(message->body);
        if (!status) return std::unexpected(Broken(std::move(status).error()));
        transaction_status_ = *status;
        return message;
      }
      default:
        return message;
    }
  }
}

base::Result<SimpleResult> Connection::SimpleQuery(std::string_view sql) {
  send_.clear();
  POSTS_TRY(FrontendWriter(send_).Query(sql));
  POSTS_TRY(Flush());
  SimpleResult result;
  std::optional<base::Error> server_error;
  std::vector<std::optional<std::string_view>> values;
  for (;;) {
    POSTS_TRY_ASSIGN(BackendMessage message, Receive());
    switch (message.type) {
      case backend::kRowDescription:
      case backend::kEmptyQueryResponse:
        break;
      case backend::kDataRow: {
        if (auto decoded = DecodeDataRow(message.body, values); !decoded) {
          return std::unexpected(Broken(std::move(decoded).error()));
        }
        auto& row = result.rows.emplace_back();
        row.reserve(values.size());
        for (const auto& v : values) {
          row.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
        }
        break;
      }
      case backend::kCommandComplete: {
        auto tag = DecodeCommandComplete(message.body);
        if (!tag) return std::unexpected(Broken(std::move(tag).error()));
        result.command_tags.emplace_back(*tag);
        break;
      }
      case backend::kErrorResponse: {
        ServerError fields;
        if (auto decoded = DecodeErrorFields(message.body, fields); !decoded) {
          return std::unexpected(Broken(std::move(decoded).error()));
        }
        if (!server_error) server_error = MakeServerError(std::move(fields));
        break;
      }
      case backend::kReadyForQuery:
        if (server_error) return std::unexpected(std::move(*server_error));
        return result;
      default:
        // COPY and the extended protocol's answers never follow a query this client sends.
        return std::unexpected(Broken(base::Error("received unexpected message")));
    }
  }
}

}  // namespace pg
