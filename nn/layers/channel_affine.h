// Internal: base of the layers computing y = a * x + b per channel plane.
#pragma once

#include <immintrin.h>

#include "nn/layer.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

// y = a[q] * x + b[q] per channel plane (see planes_of: the rows of a 2-D
// blob, the values of a 1-D blob), or per channel of a 3-D blob only where
// `channels_only` (see channels_of: a 1-D or 2-D blob is one channel); a or
// b may be empty, and a single value applies to every plane. `values` names
// the parameter that counts them, for the refusal of too few.
class ChannelAffine : public Layer {
  public:
    ChannelAffine(const char* values, bool channels_only) : values_(values), channels_only_(channels_only) {
        one_blob_only = true;
        support_inplace = true;
        support_packing = true;
        keeps_packing = true;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        if (m.elempack != 1) return forward_packed(m, opt);
        const Planes pl =
            channels_only_ && m.dims < 3 ? Planes{1, static_cast<size_t>(m.w) * m.h, m.cstep} : planes_of(m);
        if (too_few(pl.count)) return refuse_count(m, pl.count);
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
    bool too_few(int planes) const {
        return (!a_.empty() && a_.w != 1 && a_.w < planes) || (!b_.empty() && b_.w != 1 && b_.w < planes);
    }
    int refuse_count(const Mat& m, int planes) const {
        const int have = a_.empty() ? b_.w : a_.w;
        const char* unit = m.dims == 1   ? "values (a 1-D input's values are its channels)"
                           : m.dims == 2 ? "rows (a 2-D input's rows are its channels)"
                                         : "channels";
        return refuse("{} {} for an input of {} {}", have, values_, planes, unit);
    }
    // Channel 8q + l is lane l of pack q.
    int forward_packed(Mat& m, const Option& opt) const {
        const int channels = m.c * m.elempack;
        if (too_few(channels)) return refuse_count(m, channels);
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

    const char* values_;
    bool channels_only_;
};

}  // namespace ncnn
