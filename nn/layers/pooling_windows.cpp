#include "nn/layers/pooling_windows.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace ncnn {

void pool_packed_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1,
                        float* out) {
    const size_t row_step = static_cast<size_t>(w) * 8;
    if (type == 0) {
        for (int x = x0; x < x1; x++) {
            const float* p = rows + static_cast<size_t>(x * sw - pl) * 8;
            __m256 m = _mm256_loadu_ps(p);
            for (int ky = 0; ky < kh; ky++, p += row_step)
                for (int kx = 0; kx < kw; kx++) m = _mm256_max_ps(m, _mm256_loadu_ps(p + kx * 8));
            _mm256_storeu_ps(out + static_cast<size_t>(x) * 8, m);
        }
        return;
    }
    // the window lies inside the plane: its area is the whole window,
    // whether the pads count or not
    const __m256 scale = _mm256_set1_ps(1.f / static_cast<float>(kw * kh));
    for (int x = x0; x < x1; x++) {
        const float* p = rows + static_cast<size_t>(x * sw - pl) * 8;
        __m256 s = _mm256_setzero_ps();
        for (int ky = 0; ky < kh; ky++, p += row_step)
            for (int kx = 0; kx < kw; kx++) s = _mm256_add_ps(s, _mm256_loadu_ps(p + kx * 8));
        _mm256_storeu_ps(out + static_cast<size_t>(x) * 8, _mm256_mul_ps(s, scale));
    }
}

namespace {

// Values r[0], r[2], ..., r[14] and r[1], r[3], ..., r[15].
inline void load_even_odd(const float* r, __m256& even, __m256& odd) {
    const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + 8);
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

}  // namespace

void pool_plain_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1, float* out) {
    const float scale = 1.f / static_cast<float>(kw * kh);
    int x = x0;
    if (kw == 2 && sw == 2) {
        // 2-wide windows at stride 2 (halving a plane): eight outputs from
        // sixteen consecutive values of each row
        const __m256 sv = _mm256_set1_ps(scale);
        for (; x + 8 <= x1; x += 8) {
            const float* p = rows + 2 * x - pl;
            __m256 e, o;
            load_even_odd(p, e, o);
            __m256 acc = type == 0 ? _mm256_max_ps(e, o) : _mm256_add_ps(e, o);
            for (int ky = 1; ky < kh; ky++) {
                load_even_odd(p + static_cast<size_t>(ky) * w, e, o);
                acc = type == 0 ? _mm256_max_ps(acc, _mm256_max_ps(e, o)) : _mm256_add_ps(acc, _mm256_add_ps(e, o));
            }
            _mm256_storeu_ps(out + x, type == 0 ? acc : _mm256_mul_ps(acc, sv));
        }
    }
    for (; x < x1; x++) {
        const float* p = rows + x * sw - pl;
        float acc = type == 0 ? p[0] : 0.f;
        for (int ky = 0; ky < kh; ky++, p += w)
            for (int kx = 0; kx < kw; kx++) acc = type == 0 ? std::max(acc, p[kx]) : acc + p[kx];
        out[x] = type == 0 ? acc : acc * scale;
    }
}

}  // namespace ncnn
