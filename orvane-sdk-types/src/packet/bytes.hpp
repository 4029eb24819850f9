// Copies and fills of a few hundred bytes or more. gcc expands a memcpy or
// memset whose size it knows, or whose bound it knows, into `rep movs`/`rep
// stos`, which take tens of cycles to start on current cores; the library
// functions pick vector loops by size. The empty asm hides the size from the
// optimizer so that the call stays a call.
#pragma once

#include <cstddef>
#include <cstring>

namespace orvane::packet::bytes {

inline std::size_t opaque(std::size_t n) noexcept {
#if defined(__GNUC__)
  asm("" : "+r"(n));
#endif
  return n;
}

inline void copy(void* dst, const void* src, std::size_t n) noexcept { std::memcpy(dst, src, opaque(n)); }
inline void zero(void* dst, std::size_t n) noexcept { std::memset(dst, 0, opaque(n)); }

}  // namespace orvane::packet::bytes
