// Compiles the functions that follow, up to nn/target_end.h, for processors
// with AVX2 and FMA; they are called only after a run-time check finds them.
// Included once per such section, hence no include guard.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#pragma GCC diagnostic push
#endif
