#include "nn/layers/pooling_windows.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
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

// Values r[0], r[2], ..., r[14] (reads r[15] too).
inline __m256 load_even(const float* r) {
    const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + 8);
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}

}  // namespace

void pool_plain_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1, float* out) {
    const float scale = 1.f / static_cast<float>(kw * kh);
    int x = x0;
    if (sw == 1 || sw == 2) {
        // eight outputs at a time: tap (ky, kx) of outputs x .. x + 7 is a
        // run of eight values (stride 1) or every other value of sixteen
        // (stride 2), which must lie inside the row
        const __m256 sv = _mm256_set1_ps(scale);
        const int last = sw == 1 ? 7 : 15;
        for (; x + 8 <= x1 && x * sw - pl + kw - 1 + last < w; x += 8) {
            const float* p = rows + x * sw - pl;
            __m256 acc = _mm256_set1_ps(type == 0 ? -FLT_MAX : 0.f);
            for (int ky = 0; ky < kh; ky++, p += w)
                for (int kx = 0; kx < kw; kx++) {
                    const __m256 v = sw == 1 ? _mm256_loadu_ps(p + kx) : load_even(p + kx);
                    acc = type == 0 ? _mm256_max_ps(acc, v) : _mm256_add_ps(acc, v);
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
