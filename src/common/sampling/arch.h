// The one place that looks at the target architecture. Everything else asks these macros
// which vector kernels exist instead of testing compiler macros itself.
#pragma once

#if defined(__x86_64__)
#define KOVRAN_ARCH_X86_64 1
#else
#define KOVRAN_ARCH_X86_64 0
#endif

#if defined(__aarch64__)
#define KOVRAN_ARCH_ARM64 1
#else
#define KOVRAN_ARCH_ARM64 0
#endif

// x86-64 guarantees only SSE2; AVX2 and F16C are enabled per function and chosen after a
// runtime CPU check, so the library still loads and runs on older processors.
#if KOVRAN_ARCH_X86_64
#define KOVRAN_TARGET_AVX2_F16C __attribute__((target("avx2,f16c")))
#endif

// Functions with hot loops start on a cache line. Otherwise their speed depends on where
// the linker happens to place them: one scan measured 30% slower after an unrelated change
// had moved its loop by 48 bytes.
#define KOVRAN_LINE_ALIGNED __attribute__((aligned(64)))

// NEON is part of the arm64 baseline: no runtime check is needed there.
#define KOVRAN_HAVE_VECTOR_KERNELS (KOVRAN_ARCH_X86_64 || KOVRAN_ARCH_ARM64)
