/*
 * Pools 8-channel packed pixels over kw x kh windows that lie wholly inside the input plane, for
 * outputs x0 to x1 of one output row. Type 0 takes the lane-wise max, and any other type takes the
 * sum times 1/(kw*kh). rows points at the window's top input row, and out gets 8 floats per output
 * pixel.
 */
#include "nn/layers/pooling_packed.h"

#include <immintrin.h>

#include <cstddef>

namespace ncnn {

void pool_packed_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1,
                        float* out) {
    const size_t row_step = static_cast<size_t>(w) * 8;
    if (type == 0) {
        for (int x = x0; x < x1; x++) {
            // The window starts at pixel x*sw - pl of the top row, at 8 floats per pixel. For
            // example, sw 2, pl 1 and x 3 give pixel 5, which is float 40.
            const float* p = rows + static_cast<size_t>(x * sw - pl) * 8;
            // Seeding with the first tap is harmless because the loop meets it again, and max(v,
            // v) is v.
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

}  // namespace ncnn
