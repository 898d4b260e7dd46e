// Scans a text from offset `i` for the first byte of interest, sixteen bytes at a time where the
// machine has SSE2 (every x86-64). Each returns the offset of that byte when a whole block holds
// it, or the offset where fewer than 16 bytes remain: the caller finishes byte by byte from there,
// so the result is the same with or without the vector path.
#pragma once

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

// Blocks free of control bytes (below 0x20), bytes from 0x80, quote and backslash, and, when
// `html`, of "<", ">" and "&": what JSON output copies unchanged.
inline std::size_t SkipJsonPlain(const char* p, std::size_t i, std::size_t n, bool html) {
#if defined(__SSE2__)
  // As signed bytes, a control byte and every byte from 0x80 compare below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + std::countr_zero(static_cast<unsigned>(mask));
  }
#else
  (void)p;
  (void)n;
  (void)html;
#endif
  return i;
}

// Blocks free of quote, backslash and control bytes: the inside of a JSON string literal as read.
inline std::size_t SkipJsonStringBody(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + std::countr_zero(static_cast<unsigned>(mask));
  }
#else
  (void)p;
  (void)n;
#endif
  return i;
}

// Blocks free of backslash and of bytes from 0x80: what decoding a JSON string copies unchanged.
inline std::size_t SkipAsciiWithoutBackslash(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
    if (mask != 0) return i + std::countr_zero(static_cast<unsigned>(mask));
  }
#else
  (void)p;
  (void)n;
#endif
  return i;
}

}  // namespace base
