// Call stacks for panic reports: the stack of the most recent C++ throw on each thread is recorded
// where it is thrown (the linker routes __cxa_throw through a wrapper), and program counters are
// turned into function, file and line with the binary's debug information where present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base {

struct SymbolizedFrame {
  std::uintptr_t pc = 0;
  std::string function;  // demangled; "" when unknown
  std::string file;      // "" when unknown
  int line = 0;
};

// Program counters of the most recent throw on the calling thread, innermost first, starting at
// the frame that threw. Empty when nothing was thrown. Valid until the next throw on this thread.
std::span<const std::uintptr_t> ThrownStack();

// Records the calling thread's current stack into `pcs`, skipping `skip` innermost frames beyond
// this function. Returns the number recorded. Allocates nothing; async-signal-unsafe.
std::size_t CaptureStack(std::span<std::uintptr_t> pcs, int skip);

// Function, file and line for each program counter. Thread-safe; reads the executable's debug
// information on first use.
std::vector<SymbolizedFrame> Symbolize(std::span<const std::uintptr_t> pcs);

}  // namespace base
