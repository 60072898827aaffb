// GroupNorm: channels normalised by the statistics of their group, then an
// optional learned scale and shift per channel.
#include <immintrin.h>

#include <cmath>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// The sum of n values and of their squared distances from `mean` (when
// `mean` is given), in double precision: eight running sums in two
// registers, the values widened four at a time.
double sum_of(const float* p, size_t n, const double* mean) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    // The mean is broadcast to all four lanes; with no mean the values are summed as they are.
    const __m256d m = _mm256_set1_pd(mean ? *mean : 0.0);
    size_t i = 0;
    // Eight floats per step: the lower four widen into lo and the upper four into hi, each summed
    // into its own register.
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(p + i);
        __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        if (mean) {
            lo = _mm256_sub_pd(lo, m);
            hi = _mm256_sub_pd(hi, m);
            lo = _mm256_mul_pd(lo, lo);
            hi = _mm256_mul_pd(hi, hi);
        }
        s0 = _mm256_add_pd(s0, lo);
        s1 = _mm256_add_pd(s1, hi);
    }
    alignas(32) double part[4];
    _mm256_store_pd(part, _mm256_add_pd(s0, s1));
    // The four lane sums are added pairwise; the n % 8 values left over are then summed one by
    // one, for example 3 of n = 19.
    double sum = (part[0] + part[1]) + (part[2] + part[3]);
    for (; i < n; i++) {
        const double d = mean ? p[i] - *mean : p[i];
        sum += mean ? d * d : d;
    }
    return sum;
}

class GroupNorm : public Layer {
  public:
    GroupNorm() {
        one_blob_only = true;
        support_inplace = true;
    }
    int load_param(const ParamDict& pd) override {
        group_ = pd.get(0, 1);
        channels_ = pd.get(1, 0);
        eps_ = pd.get(2, 0.001f);
        affine_ = pd.get(3, 1);
        // Both counts must be at least 1, which keeps the division by group_ below defined.
        if (!params_within({{0, group_}, {1, channels_}}, 1, INT_MAX)) return -1;
        return channels_ % group_ == 0 ? 0
                                       : refuse("{} channels (1) do not split into {} groups (0)", channels_, group_);
    }
    int load_model(const ModelBin& mb) override {
        // Without affine, the model holds no gamma or beta, and nothing is read.
        if (!affine_) return 0;
        gamma_ = mb.load(channels_, 1);
        beta_ = mb.load(channels_, 1);
        return gamma_.empty() || beta_.empty() ? -1 : 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Planes pl = planes_of(m);
        if (pl.count != channels_) return refuse("{} channels in, where it was given {} (1)", pl.count, channels_);
        const int per_group = channels_ / group_;
        // One task per group: groups cover disjoint channels, so the in-place writes of different
        // tasks never overlap.
        parallel_for(group_, opt.num_threads, m.total(), [&](int g, int) {
            double sum = 0.0, sqsum = 0.0;
            for (int q = g * per_group; q < (g + 1) * per_group; q++)
                sum += sum_of(static_cast<const float*>(m.data) + pl.step * q, pl.size, nullptr);
            // For example, 32 channels in 8 groups with 10 x 10 planes give 4 channels per group
            // and a count of 400.
            const double count = static_cast<double>(per_group) * pl.size;
            const double mean = sum / count;
            // The variance takes a second pass over squared distances from the mean, rather than
            // subtracting the squared mean from a mean of squares, where large values would lose
            // precision.
            for (int q = g * per_group; q < (g + 1) * per_group; q++)
                sqsum += sum_of(static_cast<const float*>(m.data) + pl.step * q, pl.size, &mean);
            const float inv = static_cast<float>(1.0 / std::sqrt(sqsum / count + eps_));
            for (int q = g * per_group; q < (g + 1) * per_group; q++) {
                float* p = static_cast<float*>(m.data) + pl.step * q;
                const float a = affine_ ? gamma_[q] * inv : inv;
                // Scale and shift fold into one multiply-add: p * a + b equals gamma * (p - mean)
                // * inv + beta.
                const float b = (affine_ ? beta_[q] : 0.f) - static_cast<float>(mean) * a;
                for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
            }
        });
        return 0;
    }

  private:
    int group_ = 1, channels_ = 0, affine_ = 1;
    float eps_ = 0.001f;
    Mat gamma_, beta_;
};

}  // namespace

NCNN_DEFINE_CREATOR(GroupNorm)

}  // namespace ncnn
