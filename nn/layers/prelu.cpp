// PReLU: leaky ReLU with a learned slope per channel, or one for all.
#include <immintrin.h>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class PReLU : public Layer {
  public:
    PReLU() {
        one_blob_only = true;
        support_inplace = true;
        support_packing = true;
        keeps_packing = true;
    }
    int load_param(const ParamDict& pd) override {
        num_slope_ = pd.get(0, 0);
        // At least one slope is required.
        return params_within({{0, num_slope_}}, 1, INT_MAX) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        slope_ = mb.load(num_slope_, 1);
        return slope_.empty() ? -1 : 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        // Any elempack other than 1 takes the AVX path, which reads each pixel as 8 channels.
        if (m.elempack != 1) return forward_packed(m, opt);
        const Planes pl = planes_of(m);
        // A single slope serves every channel. Otherwise there must be at least one slope per
        // channel, and any extra slopes are ignored.
        if (num_slope_ != 1 && num_slope_ < pl.count)
            return refuse("{} slopes (0) for {} channels", num_slope_, pl.count);
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            const float s = slope_[num_slope_ == 1 ? 0 : q];
            // max(v,0) + min(v,0)*s keeps positives and scales negatives. For example, v -2 with s
            // 0.1 gives -0.2.
            for (size_t i = 0; i < pl.size; i++) p[i] = std::max(p[i], 0.f) + std::min(p[i], 0.f) * s;
        });
        return 0;
    }

  private:
    // Channel 8q + l is lane l of pack q.
    int forward_packed(Mat& m, const Option& opt) const {
        // The channel count is the number of packs times the pack width.
        if (num_slope_ != 1 && num_slope_ < m.c * m.elempack)
            return refuse("{} slopes (0) for {} channels", num_slope_, m.c * m.elempack);
        const size_t plane = static_cast<size_t>(m.w) * m.h;
        parallel_for(m.c, opt.num_threads, m.total(), [&](int q, int) {
            float s[8];
            // The slopes are gathered lane by lane: lane l of pack q uses slope 8q+l, or slope 0
            // when there is only one.
            for (int l = 0; l < 8; l++) s[l] = slope_[num_slope_ == 1 ? 0 : q * 8 + l];
            const __m256 sv = _mm256_loadu_ps(s), zero = _mm256_setzero_ps();
            float* p = static_cast<float*>(m.data) + m.cstep * q;
            // Each step covers one pixel of 8 channels, so p moves on 8 floats per step.
            for (size_t i = 0; i < plane; i++, p += 8) {
                const __m256 v = _mm256_loadu_ps(p);
                _mm256_storeu_ps(p, _mm256_add_ps(_mm256_max_ps(v, zero), _mm256_mul_ps(_mm256_min_ps(v, zero), sv)));
            }
        });
        return 0;
    }

    int num_slope_ = 0;
    Mat slope_;
};

}  // namespace

NCNN_DEFINE_CREATOR(PReLU)

}  // namespace ncnn
