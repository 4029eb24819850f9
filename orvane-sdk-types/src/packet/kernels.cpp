/*
 * Picks the widest kernel form once per process; Avx512 needs both the F and BW features, and
 * builds without the CPU queries get Portable.
 */
#include "kernels.hpp"

namespace orvane::packet::kernel {

Isa best_isa() noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Isa::Avx512;
    return __builtin_cpu_supports("avx2") ? Isa::Avx2 : Isa::Portable;
  }();
  return isa;
#else
  return Isa::Portable;
#endif
}

}  // namespace orvane::packet::kernel
