// Go's gob wire format, lowest layer: unsigned/signed integers and counted byte strings, a cursor
// that reads them with bounds checks, and the framing of a stream into counted messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace lambda::gob {

// Limits on what a peer may make us hold or walk. Every count read from the wire is checked
// against these and against the bytes actually left before anything is allocated for it.
// A message holds one request: Lambda delivers payloads of at most 6 MB, and the invocation's other
// fields (ids, ARN, client context) fit in the 64 KiB above that.
inline constexpr std::size_t kMaxMessageBytes = (6u << 20) + (64u << 10);
inline constexpr int kMaxDepth = 100;               // nesting of values and types
inline constexpr std::size_t kMaxTypes = 1024;      // type definitions per stream
inline constexpr std::size_t kMaxFields = 16384;    // struct fields per stream, in all
inline constexpr std::size_t kMaxNameBytes = 4096;  // a type or field name

// Error kinds. kEndOfStream: the peer closed the stream between two messages (a clean end).
// kTypeMismatch: a well-formed value of a type that cannot be stored where it was asked for;
// nothing of it was consumed, so the stream can go on after Decoder::Skip.
inline constexpr base::ErrorKind kGobError = "gobError";
inline constexpr base::ErrorKind kEndOfStream = "EOF";
inline constexpr base::ErrorKind kTypeMismatch = "gobTypeMismatch";

base::Error GobError(std::string message);

void AppendUint(std::string& out, std::uint64_t value);
void AppendInt(std::string& out, std::int64_t value);
// A string or []byte: its length, then its bytes.
void AppendBytes(std::string& out, std::string_view bytes);

// Reads the primitives of one message. Never reads past its end.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::string_view data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  base::Result<std::uint64_t> Uint();
  base::Result<std::int64_t> Int();
  // A counted byte string; the view points into the message.
  base::Result<std::string_view> Bytes();
  // A count of elements that each take at least `min_element_bytes`: larger counts cannot be
  // honest and fail before anyone loops or allocates for them.
  base::Result<std::uint64_t> Count(std::size_t min_element_bytes);
  base::Status Skip(std::uint64_t bytes);

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Where a stream's bytes come from: a socket, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buf`; 0 means the stream ended.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // MessageReader says when a message has begun (its first byte is in) and when all of it is in,
  // so that a source can bound the time a message may take. Between messages a source may wait
  // for as long as the peer stays quiet.
  virtual void MessageBegun() {}
  virtual void MessageComplete() {}
};

// A ByteSource over bytes in memory (tests, the fuzz target).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(char* buf, std::size_t size) override;

 private:
  std::string_view data_;
};

// The bytes of messages being read or still in use, shared by the readers of every connection of
// a server, so that all of them together stay within one limit whatever their peers announce.
// Thread-safe.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t limit) : limit_(limit) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Takes `bytes` from what is left; false (taking nothing) when fewer are left.
  [[nodiscard]] bool Take(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Splits a stream into messages (a byte count, then that many bytes). The buffer grows only with
// bytes that have arrived, so a huge announced count costs nothing until the peer sends it; with a
// budget, a message's announced size is taken from it before any of its bytes are read and given
// back when the next message is asked for (or the reader goes away), so a message's bytes and
// whatever is decoded from it count while they are in use.
class MessageReader {
 public:
  explicit MessageReader(ByteSource& source, std::size_t max_message = kMaxMessageBytes,
                         MessageBudget* budget = nullptr)
      : source_(source), max_message_(max_message), budget_(budget) {}
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message, valid until the next call. Fails with kEndOfStream when the stream ends
  // cleanly before a message starts.
  base::Result<std::string_view> Next();

 private:
  // Reads until at least `want` unconsumed bytes are buffered; false at the end of the stream.
  base::Result<bool> Fill(std::size_t want);
  // Gives back the previous message's share of the budget and the buffer space it needed.
  void Release();

  ByteSource& source_;
  std::size_t max_message_;
  MessageBudget* budget_;
  std::size_t taken_ = 0;  // of budget_, for the current message
  std::string buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte of buffer_
};

}  // namespace lambda::gob
