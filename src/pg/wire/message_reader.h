// Framing of backend messages read from a byte stream through one reused buffer. The buffer grows
// only with bytes that have arrived, so a message that claims a huge length costs no allocation
// before its bytes are there, and lengths are checked against the message kind first.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "pg/wire/backend.h"

namespace pg {

// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and `cap` bytes into `dst` and returns how many; the end of the stream is an
  // error.
  virtual base::Result<size_t> Read(char* dst, size_t cap) = 0;
};

class MessageReader {
 public:
  MessageReader() = default;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message. Its body stays valid until the next call to Next or Clear. An error leaves
  // the stream at an unknown position: the connection must not be used further.
  base::Result<BackendMessage> Next(ByteSource& source);

  // Bytes read from the source and not yet returned as part of a message.
  size_t buffered() const { return end_ - start_ - pending_; }

  // Bytes allocated for the buffer.
  size_t capacity() const { return capacity_; }

  // Forgets buffered bytes and gives back a buffer that a large message made large.
  void Clear();

 private:
  // Makes at least `n` unread bytes available.
  base::Status Fill(ByteSource& source, size_t n);

  static constexpr size_t kInitialCapacity = 16 * 1024;

  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t start_ = 0;    // first unread byte
  size_t end_ = 0;      // one past the last byte read
  size_t pending_ = 0;  // size of the message last returned, dropped at the next call
};

}  // namespace pg
