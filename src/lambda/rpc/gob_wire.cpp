#include "lambda/rpc/gob_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace lambda::gob {
namespace {

// The least a read asks for, so that small messages arriving together take one read.
constexpr std::size_t kReadAhead = 16 << 10;

}  // namespace

base::Error GobError(std::string message) {
  return base::Error("gob: " + std::move(message), kGobError);
}

void AppendUint(std::string& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  // Big-endian, minimal length, preceded by the byte count negated.
  char bytes[8];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) bytes[7 - n++] = static_cast<char>(v & 0xff);
  out.push_back(static_cast<char>(-n));
  out.append(bytes + 8 - n, static_cast<std::size_t>(n));
}

void AppendInt(std::string& out, std::int64_t value) {
  // Bit 0 says whether the other bits are complemented, so the most negative value is no
  // special case.
  auto u = static_cast<std::uint64_t>(value);
  AppendUint(out, value < 0 ? (~u << 1) | 1 : u << 1);
}

void AppendBytes(std::string& out, std::string_view bytes) {
  AppendUint(out, bytes.size());
  out.append(bytes);
}

base::Result<std::uint64_t> Cursor::Uint() {
  if (empty()) return std::unexpected(GobError("unexpected end of message"));
  auto first = static_cast<unsigned char>(data_[pos_++]);
  if (first < 0x80) return first;
  int n = 256 - first;
  if (n > 8)
    return std::unexpected(GobError(fmt::format("invalid integer length byte {:#x}", first)));
  if (remaining() < static_cast<std::size_t>(n)) {
    return std::unexpected(GobError("unexpected end of message"));
  }
  std::uint64_t value = 0;
  for (int i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(data_[pos_++]);
  return value;
}

base::Result<std::int64_t> Cursor::Int() {
  POSTS_TRY_ASSIGN(std::uint64_t u, Uint());
  std::uint64_t bits = u >> 1;
  return static_cast<std::int64_t>((u & 1) ? ~bits : bits);
}

base::Result<std::string_view> Cursor::Bytes() {
  POSTS_TRY_ASSIGN(std::uint64_t n, Count(1));
  std::string_view bytes = data_.substr(pos_, n);
  pos_ += n;
  return bytes;
}

base::Result<std::uint64_t> Cursor::Count(std::size_t min_element_bytes) {
  POSTS_TRY_ASSIGN(std::uint64_t n, Uint());
  if (n > remaining() / min_element_bytes) {
    return std::unexpected(
        GobError(fmt::format("count {} exceeds the {} bytes left in the message", n, remaining())));
  }
  return n;
}

base::Status Cursor::Skip(std::uint64_t bytes) {
  if (bytes > remaining()) return std::unexpected(GobError("unexpected end of message"));
  pos_ += bytes;
  return {};
}

base::Result<std::size_t> StringSource::Read(char* buf, std::size_t size) {
  std::size_t n = std::min(size, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

bool MessageBudget::Take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MessageBudget::Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

MessageReader::~MessageReader() {
  if (budget_ != nullptr) budget_->Give(taken_);
}

void MessageReader::Release() {
  if (budget_ != nullptr) budget_->Give(taken_);
  taken_ = 0;
  buffer_.erase(0, begin_);
  begin_ = 0;
  // A large message's space goes back at once rather than staying with an idle connection.
  constexpr std::size_t kKeptCapacity = 256 << 10;
  if (buffer_.capacity() > kKeptCapacity) std::string(buffer_).swap(buffer_);
}

base::Result<bool> MessageReader::Fill(std::size_t want) {
  // Reads in steps of at most 1 MiB, so the buffer never runs far ahead of the bytes received.
  constexpr std::size_t kMaxRead = 1 << 20;
  while (buffer_.size() - begin_ < want) {
    std::size_t missing = want - (buffer_.size() - begin_);
    std::size_t step = std::clamp(missing, kReadAhead, kMaxRead);
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + step);
    auto n = source_.Read(buffer_.data() + old_size, step);
    buffer_.resize(old_size + (n ? *n : 0));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return false;
  }
  return true;
}

base::Result<std::string_view> MessageReader::Next() {
  // Drop what the previous message used; keep bytes that already arrived for the next ones.
  Release();

  // The count is at most 9 bytes; its first byte says how many.
  POSTS_TRY_ASSIGN(bool any, Fill(1));
  if (!any) return std::unexpected(base::Error("EOF", kEndOfStream));
  source_.MessageBegun();
  auto first = static_cast<unsigned char>(buffer_[0]);
  std::size_t count_bytes = first < 0x80 ? 1 : 1 + static_cast<std::size_t>(256 - first);
  if (count_bytes > 9) {
    return std::unexpected(GobError(fmt::format("invalid message length byte {:#x}", first)));
  }
  POSTS_TRY_ASSIGN(any, Fill(count_bytes));
  if (!any) return std::unexpected(GobError("unexpected EOF"));
  Cursor head(std::string_view(buffer_).substr(0, count_bytes));
  POSTS_TRY_ASSIGN(std::uint64_t length, head.Uint());
  if (length == 0) return std::unexpected(GobError("empty message"));
  if (length > max_message_) {
    return std::unexpected(
        GobError(fmt::format("message of {} bytes exceeds the limit of {}", length, max_message_)));
  }
  if (budget_ != nullptr) {
    if (!budget_->Take(length)) {
      return std::unexpected(GobError(
          fmt::format("message of {} bytes exceeds the memory left for messages in flight ({} of "
                      "{} bytes in use)",
                      length, budget_->used(), budget_->limit())));
    }
    taken_ = length;
  }
  // Room for the whole message (and the one read step that may run past it) at once: growing by
  // doubling would copy it repeatedly and leave up to twice its size behind. Untouched capacity
  // costs no memory until bytes arrive.
  buffer_.reserve(count_bytes + length + kReadAhead);
  POSTS_TRY_ASSIGN(any, Fill(count_bytes + length));
  if (!any) return std::unexpected(GobError("unexpected EOF"));
  source_.MessageComplete();
  begin_ = count_bytes + length;
  return std::string_view(buffer_).substr(count_bytes, length);
}

}  // namespace lambda::gob
