// Internal: the clamp the convolution kernels apply as they store their
// outputs (see Clamp in convolution_packed.h), for 8 values at a time.
#pragma once

#include <immintrin.h>

namespace ncnn {

// v clamped to [lo, hi]: NaN kept, or made lo where nan_low (clip), as the
// maximum returns its second operand where one is NaN.
inline __m256 clamp_ps(__m256 v, __m256 lo, __m256 hi, bool nan_low) {
    return _mm256_min_ps(hi, nan_low ? _mm256_max_ps(v, lo) : _mm256_max_ps(lo, v));
}

}  // namespace ncnn
