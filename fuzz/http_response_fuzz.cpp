// Fuzz target for the Runtime API client's response parser: any bytes parse, wait for more or fail
// with an error value, and the outcome never depends on where the bytes were cut into reads. A
// response found complete in a prefix is the same response in the whole stream; a prefix judged
// malformed stays malformed; completion never consumes more than was there. Fed in small reads
// the way the client feeds it (bytes not consumed passed again with the next), the parser reaches
// the whole stream's verdict while holding back no more than a head or a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lambda/http_client.h"

namespace {

struct Outcome {
  bool ok = false;
  lambda::ParseProgress progress;
  lambda::HttpResponse response;
  std::string body;
};

Outcome Parse(std::string_view buffer, bool eof) {
  Outcome o;
  o.body = "stale";  // what the client's buffer held before
  auto parsed = lambda::ParseHttpResponse(buffer, eof, o.response, o.body);
  o.ok = parsed.has_value();
  if (o.ok) o.progress = *parsed;
  if (o.ok && o.progress.complete) {
    if (o.progress.consumed > buffer.size()) __builtin_trap();
    if (o.body.size() > o.progress.consumed) __builtin_trap();
    if (o.response.status < 100 || o.response.status > 999) __builtin_trap();
  }
  return o;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.progress.consumed == b.progress.consumed && a.response.status == b.response.status &&
         a.response.headers == b.response.headers && a.response.close == b.response.close &&
         a.body == b.body;
}

// Feeds `stream` in reads of `piece` bytes, then the end of the stream when `eof`.
Outcome Feed(std::string_view stream, std::size_t piece, bool eof) {
  Outcome o;
  o.body = "stale";
  lambda::HttpResponseParser parser(o.response, o.body);
  std::string pending;
  std::size_t consumed = 0;
  for (std::size_t at = 0; at < stream.size() && !parser.complete(); at += piece) {
    pending += stream.substr(at, piece);
    auto used = parser.Parse(pending, false);
    if (!used) return o;
    consumed += *used;
    pending.erase(0, *used);
    if (pending.size() > 64 * 1024 + 3 + piece) __builtin_trap();
  }
  if (eof && !parser.complete()) {
    auto used = parser.Parse(pending, true);
    if (!used) return o;
    consumed += *used;
  }
  o.ok = true;
  o.progress.complete = parser.complete();
  if (o.progress.complete) o.progress.consumed = consumed;
  return o;
}

bool SameVerdict(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok) return false;
  if (!a.ok) return true;
  if (a.progress.complete != b.progress.complete) return false;
  return !a.progress.complete || Same(a, b);
}

}  // namespace

// Input: one byte choosing where the stream is cut, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = stream.size() * data[0] / 255;

  const Outcome whole = Parse(stream, false);
  const Outcome whole_eof = Parse(stream, true);
  const Outcome prefix = Parse(stream.substr(0, cut), false);

  // More bytes never turn a malformed head or body into a good one.
  if (!prefix.ok && whole.ok) __builtin_trap();
  if (prefix.ok && prefix.progress.complete) {
    if (!whole.ok || !whole.progress.complete || !Same(prefix, whole)) __builtin_trap();
  }
  // The end of the stream only completes what was waiting for it.
  if (whole.ok && whole.progress.complete) {
    if (!whole_eof.ok || !whole_eof.progress.complete || !Same(whole, whole_eof)) __builtin_trap();
  }
  if (!whole.ok && whole_eof.ok) __builtin_trap();
  if (whole_eof.ok && !whole_eof.progress.complete) __builtin_trap();  // EOF always decides

  const std::size_t piece = 1 + data[0] % 16;
  if (!SameVerdict(Feed(stream, piece, false), whole)) __builtin_trap();
  if (!SameVerdict(Feed(stream, piece, true), whole_eof)) __builtin_trap();
  return 0;
}
