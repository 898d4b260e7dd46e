#include "local_gateway/ids.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace local_gateway {
namespace {

std::uint64_t Random64() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return engine();
}

std::string RandomFrom(std::string_view alphabet, int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(alphabet[Random64() % alphabet.size()]);
  return out;
}

}  // namespace

std::string NewRequestId() {
  std::uint64_t hi = Random64();
  std::uint64_t lo = Random64();
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

std::string NewTraceRoot(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("1-{:08x}-{}", static_cast<std::uint32_t>(seconds), NewHex(24));
}

std::string NewLowerId(int count) {
  return RandomFrom("abcdefghijklmnopqrstuvwxyz0123456789", count);
}

std::string NewHex(int count) { return RandomFrom("0123456789abcdef", count); }

std::string NewExtendedRequestId() {
  return RandomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 15) + "=";
}

}  // namespace local_gateway
