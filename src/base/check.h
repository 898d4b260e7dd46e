// POSTS_DCHECK(condition): an invariant the code relies on, checked in debug builds. When it does
// not hold, the process writes "<file>:<line>: check failed: <condition>" to stderr and aborts.
// In NDEBUG builds the condition is compiled but never evaluated, so it must have no side effects.
#pragma once

namespace base::internal {

[[noreturn]] void DcheckFailed(const char* condition, const char* file, int line);

}  // namespace base::internal

#ifdef NDEBUG
#define POSTS_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define POSTS_DCHECK(condition)                        \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::base::internal::DcheckFailed(#condition, __FILE__, __LINE__))
#endif
