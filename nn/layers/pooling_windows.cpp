/*
 * Slides pooling windows along one row, either of plain floats (pool_row) or of 8-channel packed
 * pixels (pool_row_packed), and folds one row into an accumulator with reduce_into. Type 0 means
 * max, and any other type means sum. pool_row works on eight outputs per step with AVX when the
 * stride is 1 or 2 and the block's reads stay inside the row, then finishes the rest one output at
 * a time.
 */
#include "nn/layers/pooling_windows.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>

namespace ncnn {

namespace {

// Values r[0], r[2], ..., r[14] (reads r[15] too).
inline __m256 load_even(const float* r) {
    const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + 8);
    // lo holds r0..r3 and r8..r11, and hi holds r4..r7 and r12..r15. Taking elements 0 and 2 of
    // each 128-bit half, from lo and then hi, gives r0, r2, r4, r6 and then r8, r10, r12, r14 in
    // order.
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}

}  // namespace

void pool_row(const float* row, int w, int kw, int sw, int pl, int type, int x0, int x1, float scale, float* out) {
    int x = x0;
    if (sw == 1 || sw == 2) {
        // eight outputs at a time: tap kx of outputs x .. x + 7 is a run of
        // eight values (stride 1) or every other value of sixteen (stride
        // 2), which must lie inside the row
        const __m256 sv = _mm256_set1_ps(scale);
        const int last = sw == 1 ? 7 : 15;
        // The last float the block reads is start + (kw-1) + last. For example, sw 2, pl 0, kw 3
        // and x 0 read up to index 17, so w must be at least 18.
        for (; x + 8 <= x1 && x * sw - pl + kw - 1 + last < w; x += 8) {
            const float* p = row + x * sw - pl;
            __m256 acc = sw == 1 ? _mm256_loadu_ps(p) : load_even(p);
            for (int kx = 1; kx < kw; kx++) {
                const __m256 v = sw == 1 ? _mm256_loadu_ps(p + kx) : load_even(p + kx);
                acc = type == 0 ? _mm256_max_ps(acc, v) : _mm256_add_ps(acc, v);
            }
            _mm256_storeu_ps(out + x, type == 0 ? acc : _mm256_mul_ps(acc, sv));
        }
    }
    // The scalar tail also takes every output when the stride is above 2.
    for (; x < x1; x++) {
        const float* p = row + x * sw - pl;
        float acc = p[0];
        for (int kx = 1; kx < kw; kx++) acc = type == 0 ? std::max(acc, p[kx]) : acc + p[kx];
        out[x] = type == 0 ? acc : acc * scale;
    }
}

void reduce_into(float* acc, const float* src, size_t n, int type) {
    size_t i = 0;
    // For n 13, one vector step covers 0..7 and the scalar loop covers 8..12.
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(acc + i), v = _mm256_loadu_ps(src + i);
        _mm256_storeu_ps(acc + i, type == 0 ? _mm256_max_ps(a, v) : _mm256_add_ps(a, v));
    }
    for (; i < n; i++) acc[i] = type == 0 ? std::max(acc[i], src[i]) : acc[i] + src[i];
}

void pool_row_packed(const float* row, int kw, int sw, int type, int outw, float* out) {
    for (int x = 0; x < outw; x++) {
        // There is no pad offset here: the window of output x starts at pixel x*sw.
        const float* p = row + static_cast<size_t>(x) * sw * 8;
        __m256 acc = _mm256_loadu_ps(p);
        for (int kx = 1; kx < kw; kx++) {
            const __m256 v = _mm256_loadu_ps(p + kx * 8);
            acc = type == 0 ? _mm256_max_ps(acc, v) : _mm256_add_ps(acc, v);
        }
        // The caller must scale a sum, since it is stored as is.
        _mm256_storeu_ps(out + static_cast<size_t>(x) * 8, acc);
    }
}

}  // namespace ncnn
