// ReLU, leaky when the slope (0) is non-zero.
#include <immintrin.h>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct ReluFn {
    float slope = 0.f;
    // without a slope a negative value is 0, -inf included (the product
    // would make it NaN); NaN stays NaN
    float operator()(float v) const { return v < 0.f ? (slope == 0.f ? 0.f : v * slope) : v; }
    void operator()(float* p, size_t n) const {
        const __m256 zero = _mm256_setzero_ps(), s = _mm256_set1_ps(slope);
        size_t i = 0;
        if (slope == 0.f) {
            // the maximum gives its second operand where one is NaN
            for (; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, _mm256_max_ps(zero, _mm256_loadu_ps(p + i)));
        } else {
            for (; i + 8 <= n; i += 8) {
                const __m256 v = _mm256_loadu_ps(p + i);
                _mm256_storeu_ps(p + i, _mm256_blendv_ps(v, _mm256_mul_ps(v, s), _mm256_cmp_ps(v, zero, _CMP_LT_OQ)));
            }
        }
        for (; i < n; i++) p[i] = (*this)(p[i]);
    }
};

class ReLU : public Pointwise<ReluFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.slope = pd.get(0, 0.f);
        return 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(ReLU)

}  // namespace ncnn
