// Internal: base of the layers computing y = a * x + b per channel plane.
#pragma once

#include <immintrin.h>

#include "nn/layer.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

// y = a[q] * x + b[q] per channel plane (see planes_of); a or b may be empty,
// and a single value applies to every plane.
class ChannelAffine : public Layer {
  public:
    ChannelAffine() {
        one_blob_only = true;
        support_inplace = true;
        support_packing = true;
        keeps_packing = true;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        if (m.elempack != 1) return forward_packed(m, opt);
        const Planes pl = planes_of(m);
        if ((!a_.empty() && a_.w != 1 && a_.w < pl.count) || (!b_.empty() && b_.w != 1 && b_.w < pl.count)) return -1;
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            const float a = a_.empty() ? 1.f : a_[a_.w == 1 ? 0 : q];
            const float b = b_.empty() ? 0.f : b_[b_.w == 1 ? 0 : q];
            for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
        });
        return 0;
    }

  protected:
    Mat a_, b_;

  private:
    // Channel 8q + l is lane l of pack q.
    int forward_packed(Mat& m, const Option& opt) const {
        const int channels = m.c * m.elempack;
        if ((!a_.empty() && a_.w != 1 && a_.w < channels) || (!b_.empty() && b_.w != 1 && b_.w < channels)) return -1;
        const size_t plane = static_cast<size_t>(m.w) * m.h;
        const int pack = m.elempack;
        parallel_for(m.c, opt.num_threads, m.total(), [&](int q, int) {
            float a[8], b[8];
            for (int l = 0; l < pack; l++) {
                a[l] = a_.empty() ? 1.f : a_[a_.w == 1 ? 0 : q * pack + l];
                b[l] = b_.empty() ? 0.f : b_[b_.w == 1 ? 0 : q * pack + l];
            }
            const __m256 av = _mm256_loadu_ps(a), bv = _mm256_loadu_ps(b);
            float* p = static_cast<float*>(m.data) + m.cstep * q;
            for (size_t i = 0; i < plane; i++, p += 8)
                _mm256_storeu_ps(p, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p), av), bv));
        });
        return 0;
    }
};

}  // namespace ncnn
