#include "base/stack.h"

#include <backtrace.h>
#include <unwind.h>

#include <mutex>
#include <typeinfo>

#include "base/demangle.h"

namespace base {
namespace {

constexpr std::size_t kMaxThrownFrames = 64;

struct ThrownRecord {
  std::uintptr_t pcs[kMaxThrownFrames];
  std::size_t count = 0;
};
thread_local ThrownRecord thrown;

struct UnwindState {
  std::span<std::uintptr_t> pcs;
  std::size_t count = 0;
  int skip = 0;
};

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  int ip_before = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(ctx, &ip_before);
  if (pc == 0) return _URC_END_OF_STACK;
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  if (st->count >= st->pcs.size()) return _URC_END_OF_STACK;
  // A return address points after the call; step back into the calling instruction so that the
  // line reported is the call's.
  st->pcs[st->count++] = ip_before ? pc : pc - 1;
  return _URC_NO_REASON;
}

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct PcInfo {
  SymbolizedFrame* frame;
};

int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* frame = static_cast<SymbolizedFrame*>(data);
  // Inlined frames are reported innermost first; keep the first (innermost) answer.
  if (frame->file.empty() && file != nullptr) {
    frame->file = file;
    frame->line = line;
  }
  if (frame->function.empty() && function != nullptr) frame->function = Demangle(function);
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  auto* frame = static_cast<SymbolizedFrame*>(data);
  if (frame->function.empty() && symname != nullptr) frame->function = Demangle(symname);
}

void OnError(void*, const char*, int) {}

}  // namespace

std::size_t CaptureStack(std::span<std::uintptr_t> pcs, int skip) {
  UnwindState st{pcs, 0, skip + 1};
  _Unwind_Backtrace(UnwindStep, &st);
  return st.count;
}

std::span<const std::uintptr_t> ThrownStack() { return {thrown.pcs, thrown.count}; }

std::vector<SymbolizedFrame> Symbolize(std::span<const std::uintptr_t> pcs) {
  static std::mutex mu;  // libbacktrace's threaded state is safe, demangling buffers are ours
  std::lock_guard lock(mu);
  std::vector<SymbolizedFrame> frames;
  frames.reserve(pcs.size());
  backtrace_state* state = State();
  for (std::uintptr_t pc : pcs) {
    SymbolizedFrame f;
    f.pc = pc;
    if (state != nullptr) {
      backtrace_pcinfo(state, pc, OnPcInfo, OnError, &f);
      if (f.function.empty()) backtrace_syminfo(state, pc, OnSymInfo, OnError, &f);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace base

// Every throw in code linked with --wrap=__cxa_throw passes here first: record the stack, then
// throw as usual.
extern "C" {
[[noreturn]] void __real___cxa_throw(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type,
                                     void (*destructor)(void*)) {
  base::thrown.count = base::CaptureStack(base::thrown.pcs, 1);
  __real___cxa_throw(object, type, destructor);
}
}
