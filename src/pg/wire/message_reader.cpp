/*
 * Splits a byte stream into backend messages. Next reads the type byte and the big-endian length
 * and has the length checked for that type. It then calls Fill until the whole message is buffered
 * and returns a view of its body. Fill compacts or grows one buffer, and Clear gives a large
 * buffer back.
 */
#include "pg/wire/message_reader.h"

#include <algorithm>
#include <cstring>

namespace pg {

base::Result<BackendMessage> MessageReader::Next(ByteSource& source) {
  // The last message is dropped only now, so its returned body stays valid until this call; Fill
  // below may move the bytes.
  start_ += pending_;
  pending_ = 0;
  POSTS_TRY(Fill(source, kHeaderSize));
  const char* header = buf_.get() + start_;
  uint32_t length = (uint32_t{static_cast<uint8_t>(header[1])} << 24) |
                    (uint32_t{static_cast<uint8_t>(header[2])} << 16) |
                    (uint32_t{static_cast<uint8_t>(header[3])} << 8) |
                    uint32_t{static_cast<uint8_t>(header[4])};
  char type = header[0];
  POSTS_TRY_ASSIGN(size_t body_size, CheckMessageLength(type, length));
  POSTS_TRY(Fill(source, kHeaderSize + body_size));
  pending_ = kHeaderSize + body_size;
  return BackendMessage{type, std::string_view(buf_.get() + start_ + kHeaderSize, body_size)};
}

base::Status MessageReader::Fill(ByteSource& source, size_t n) {
  while (end_ - start_ < n) {
    if (end_ == capacity_) {
      size_t unread = end_ - start_;
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, unread);
      } else {
        // The buffer is full of bytes that have arrived: grow geometrically, never past what the
        // message needs, so memory follows the bytes received rather than the length claimed.
        size_t new_capacity = std::max(kInitialCapacity, std::min(n, capacity_ * 2));
        auto grown = std::make_unique_for_overwrite<char[]>(new_capacity);
        if (unread > 0) std::memcpy(grown.get(), buf_.get(), unread);
        buf_ = std::move(grown);
        capacity_ = new_capacity;
      }
      start_ = 0;
      end_ = unread;
    }
    POSTS_TRY_ASSIGN(size_t got, source.Read(buf_.get() + end_, capacity_ - end_));
    end_ += got;
  }
  return {};
}

void MessageReader::Clear() {
  start_ = end_ = pending_ = 0;
  if (capacity_ > 4 * kInitialCapacity) {
    buf_.reset();
    capacity_ = 0;
  }
}

}  // namespace pg
