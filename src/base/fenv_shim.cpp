// fegetround and fesetround for the single-file bootstrap: libstdc++'s floating-point
// from_chars/to_chars call them, and they are the only reason bootstrap would need libm.so.6.
// Linked with --wrap, so the calls land here; this is the x86-64 definition (x87 control word and
// SSE MXCSR hold the rounding mode; FE_* are the x87 rounding-control bits).
#include <fenv.h>

#include <cstdint>

#if !defined(__x86_64__)
#error "fenv_shim.cpp implements the x86-64 rounding control only"
#endif

namespace {

constexpr unsigned kRoundingBits = FE_TONEAREST | FE_DOWNWARD | FE_UPWARD | FE_TOWARDZERO;
constexpr int kMxcsrShift = 3;  // MXCSR keeps the same two bits at 13-14, x87 at 10-11

}  // namespace

extern "C" int __wrap_fegetround() {
  std::uint16_t control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control & kRoundingBits;
}

extern "C" int __wrap_fesetround(int mode) {
  if ((static_cast<unsigned>(mode) & ~kRoundingBits) != 0) return 1;
  std::uint16_t control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<std::uint16_t>((control & ~kRoundingBits) | static_cast<unsigned>(mode));
  __asm__ volatile("fldcw %0" : : "m"(control));
  std::uint32_t mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~(kRoundingBits << kMxcsrShift)) | (static_cast<unsigned>(mode) << kMxcsrShift);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}
