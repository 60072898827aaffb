// Compiles the functions that follow, up to nn/target_end.h, for processors
// with AVX-512F, AVX2 and FMA; they are called only after a run-time check
// finds them. Included once per such section, hence no include guard.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#pragma GCC optimize("fp-contract=fast")
// the compiler's own AVX-512 intrinsics start from an undefined register,
// which these warnings take for an uninitialised value
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
