// Ends a section begun by nn/target_avx2_begin.h or nn/target_avx512_begin.h.
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
