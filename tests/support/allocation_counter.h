// Counts heap allocations made while a counter is active, by replacing the global operator new.
// Include in exactly one source file of an executable (a test or a benchmark).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

inline std::atomic<bool> allocation_counting{false};
inline std::atomic<std::size_t> allocation_count{0};

// Counts allocations on every thread from construction to Stop (or destruction).
class AllocationCounter {
 public:
  AllocationCounter() {
    allocation_count = 0;
    allocation_counting = true;
  }
  ~AllocationCounter() { Stop(); }
  std::size_t Stop() {
    allocation_counting = false;
    return allocation_count.load();
  }
};

}  // namespace testing_support

// The replacements pair malloc with free; GCC cannot see that and warns about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (testing_support::allocation_counting.load(std::memory_order_relaxed)) {
    testing_support::allocation_count.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
