// Internal: the transforms of Winograd's minimal filtering for 3x3 kernels
// in tiles of m x m outputs (m = 2 or 4), on eight values at a time: eight
// tiles of one channel on plain blobs, or eight channels of one tile on
// packed ones.
#pragma once

#include <immintrin.h>

#include <type_traits>
#include <vector>

namespace ncnn {

// B^T applied to n values of a tile column or row.
inline void input_transform(const __m256* d, __m256* o, std::integral_constant<int, 2>) {
    o[0] = _mm256_sub_ps(d[0], d[2]);
    o[1] = _mm256_add_ps(d[1], d[2]);
    o[2] = _mm256_sub_ps(d[2], d[1]);
    o[3] = _mm256_sub_ps(d[1], d[3]);
}

inline void input_transform(const __m256* d, __m256* o, std::integral_constant<int, 4>) {
    const __m256 two = _mm256_set1_ps(2.f), four = _mm256_set1_ps(4.f), five = _mm256_set1_ps(5.f);
    const __m256 d4_d2 = _mm256_sub_ps(d[4], d[2]);
    const __m256 d4_4d2 = _mm256_sub_ps(d[4], _mm256_mul_ps(four, d[2]));
    const __m256 d3_4d1 = _mm256_sub_ps(d[3], _mm256_mul_ps(four, d[1]));
    const __m256 d3_d1_2 = _mm256_mul_ps(two, _mm256_sub_ps(d[3], d[1]));
    o[0] = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(four, d[0]), _mm256_mul_ps(five, d[2])), d[4]);
    o[1] = _mm256_add_ps(d4_4d2, d3_4d1);
    o[2] = _mm256_sub_ps(d4_4d2, d3_4d1);
    o[3] = _mm256_add_ps(d4_d2, d3_d1_2);
    o[4] = _mm256_sub_ps(d4_d2, d3_d1_2);
    o[5] = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(four, d[1]), _mm256_mul_ps(five, d[3])), d[5]);
}

// A^T applied to n products of a tile column or row: m outputs.
inline void output_transform(const __m256* p, __m256* y, std::integral_constant<int, 2>) {
    y[0] = _mm256_add_ps(_mm256_add_ps(p[0], p[1]), p[2]);
    y[1] = _mm256_sub_ps(_mm256_sub_ps(p[1], p[2]), p[3]);
}

inline void output_transform(const __m256* p, __m256* y, std::integral_constant<int, 4>) {
    const __m256 s12 = _mm256_add_ps(p[1], p[2]), d12 = _mm256_sub_ps(p[1], p[2]);
    const __m256 s34 = _mm256_add_ps(p[3], p[4]), d34 = _mm256_sub_ps(p[3], p[4]);
    y[0] = _mm256_add_ps(_mm256_add_ps(p[0], s12), s34);
    y[1] = _mm256_add_ps(d12, _mm256_mul_ps(_mm256_set1_ps(2.f), d34));
    y[2] = _mm256_add_ps(s12, _mm256_mul_ps(_mm256_set1_ps(4.f), s34));
    y[3] = _mm256_add_ps(_mm256_add_ps(d12, _mm256_mul_ps(_mm256_set1_ps(8.f), d34)), p[5]);
}

// U = G g G^T of every (output, input) pair of a 3x3 kernel: position e of
// the (m + 2) x (m + 2) tile, output p, input q at [(e * outch + p) * inch + q].
std::vector<float> winograd_weights(const float* weights, int outch, int inch, int m);

}  // namespace ncnn
