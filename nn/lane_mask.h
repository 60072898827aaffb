// Internal: the lane masks of AVX's masked loads and stores.
#pragma once

#include <immintrin.h>

namespace ncnn {

// Lanes below n (0 .. 8) set.
inline __m256i first_lanes(int n) {
    return _mm256_castps_si256(
        _mm256_cmp_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_ps(static_cast<float>(n)), _CMP_LT_OQ));
}

}  // namespace ncnn
