// A small HTTP/1.1 client for the Lambda Runtime API: one kept-alive TCP connection to a loopback
// address, requests written with one write, responses framed by Content-Length, chunked encoding or
// the end of the connection. Not thread-safe; the invocation loop owns it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lambda {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  bool close = false;  // the server will close the connection after this response

  // First value of a header, compared ignoring case; "" when absent.
  std::string_view Header(std::string_view name) const;
};

// Result of parsing a response held in `buffer`.
struct ParseProgress {
  bool complete = false;
  std::size_t consumed = 0;  // bytes of `buffer` that made up the response, when complete
};

// Reads one response from bytes as they arrive, in time linear in their number: each call takes
// the bytes that follow those it consumed before and says how many of them it consumed (the rest,
// at most a line or an incomplete head, must be passed again with more). The body is decoded into
// `body` as it arrives. Limits: 64 KiB of head; 64 MiB of body as sent, counting for a chunked
// body its size lines, extensions, line ends and trailers too; 1 KiB per chunk-size line and
// 64 KiB per trailer line. A verdict never depends on how the bytes were split into calls.
class HttpResponseParser {
 public:
  // `response` and `body` are cleared and must outlive the parser.
  HttpResponseParser(HttpResponse& response, std::string& body);

  // `eof` says that no more bytes will come, which completes a response framed by the end of the
  // connection and makes any other incomplete response malformed.
  base::Result<std::size_t> Parse(std::string_view data, bool eof);
  bool complete() const { return phase_ == Phase::kDone; }

 private:
  enum class Phase { kHead, kSizeLine, kData, kDataEnd, kTrailer, kLength, kToEof, kDone };
  base::Result<std::size_t> Head(std::string_view data, bool eof);
  // Finds the end of a line in `data`; npos while it has not arrived. Only bytes not searched
  // before are searched.
  std::size_t FindLineEnd(std::string_view data);
  // The end of the chunked-body line at the start of `rest` (at most `limit` bytes), or npos
  // while it has not arrived; `too_long` names the line in the error.
  base::Result<std::size_t> LineEnd(std::string_view rest, bool eof, std::size_t limit,
                                    std::string_view too_long);
  base::Status Spend(std::size_t n);

  HttpResponse& response_;
  std::string& body_;
  Phase phase_ = Phase::kHead;
  std::size_t searched_ = 0;   // bytes of the pending head or line already searched
  std::size_t remaining_ = 0;  // of the current chunk or Content-Length body
  std::size_t spent_ = 0;      // body bytes as sent, against the limit
};

// Parses one response from the start of `buffer` in a single call of HttpResponseParser.
base::Result<ParseProgress> ParseHttpResponse(std::string_view buffer, bool eof,
                                              HttpResponse& response, std::string& body);

class HttpClient {
 public:
  // `address` is "host:port".
  explicit HttpClient(std::string address) : address_(std::move(address)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `path`; the body goes into `body` (cleared first, capacity kept). No read timeout.
  base::Status Get(std::string_view path, std::string_view user_agent, HttpResponse& response,
                   std::string& body);

  // POST `body` with Content-Type application/json in chunked encoding, announcing `trailers`
  // (sent empty). The response body is read and discarded.
  base::Status PostChunked(std::string_view path, std::string_view user_agent,
                           std::string_view body, std::string_view trailers,
                           HttpResponse& response);

  const std::string& address() const { return address_; }

 private:
  // Writes `head` + `body` and reads one response, reconnecting once when a kept-alive connection
  // turns out to be closed before any response byte arrived.
  base::Status RoundTrip(std::string_view head, std::string_view body, std::string_view tail,
                         HttpResponse& response, std::string& response_body);
  base::Status Connect();
  void Close();

  std::string address_;
  int fd_ = -1;
  std::string read_buffer_;
  std::string request_buffer_;
};

}  // namespace lambda
