// What the processor can run, as the C library read it at the program's
// start. The compiler's own check (__builtin_cpu_supports) would link in its
// constructor, which reads the processor again (cpuid, a trap to the
// hypervisor in a virtual machine) at every start of every program that
// links it, checking or not.
#pragma once

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header's inline functions return the C type _Bool, which GCC's C++
// accepts and Clang's does not; it means bool here.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#define WISPEN_UNDEF_BOOL
#endif
#include <sys/platform/x86.h>
#if defined(WISPEN_UNDEF_BOOL)
#undef _Bool
#undef WISPEN_UNDEF_BOOL
#endif
#endif

namespace wispen::sys {

// Whether code built for AVX2 may run here.
inline bool HasAVX2() {
#if defined(__x86_64__)
#if defined(CPU_FEATURE_ACTIVE)
  static const bool wide = CPU_FEATURE_ACTIVE(AVX2);
#else
  static const bool wide = __builtin_cpu_supports("avx2");
#endif
  return wide;
#else
  return false;
#endif
}

}  // namespace wispen::sys
