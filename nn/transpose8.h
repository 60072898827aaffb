// Internal: an 8 x 8 block of floats transposed in registers, the step
// between plain planes and pixels of 8 channels.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace ncnn {

// 8 x 8 floats, rows `src_step` apart, written transposed to rows
// `dst_step` apart.
inline void transpose8(const float* src, size_t src_step, float* dst, size_t dst_step) {
    __m256 r[8];
    // All eight rows are loaded before any store, so the transpose also works in place when dst
    // equals src with equal steps. The loads and stores are unaligned, so neither pointer needs
    // 32-byte alignment.
    for (int i = 0; i < 8; i++) r[i] = _mm256_loadu_ps(src + src_step * i);
    // Unpacking stays within each 128-bit lane: t0 holds r0[0], r1[0], r0[1], r1[1] low and
    // elements 4 and 5 high.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    // u0 = r0[0] to r3[0] | r0[4] to r3[4]; (3, 2, 3, 2) takes columns 1 and 5 instead.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the low lanes, giving output row 0 = column 0; 0x31 joins the high lanes, giving
    // columns 4 to 7.
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(dst + dst_step, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(dst + dst_step * 2, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(dst + dst_step * 3, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(dst + dst_step * 4, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(dst + dst_step * 5, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(dst + dst_step * 6, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(dst + dst_step * 7, _mm256_permute2f128_ps(u3, u7, 0x31));
}

}  // namespace ncnn
