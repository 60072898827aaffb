// Element-wise layers: activations, normalisations with fixed statistics,
// per-channel affine transforms and the unary operations.
#include <cfloat>
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

// The type is stored even when it is rejected, and types outside 0 to 6 return false. Type 2 reads
// a slope (default 0), type 3 reads lower and upper bounds (default the whole float range), and
// type 6 reads alpha and beta (default 0.2 and 0.5). Types 0, 1, 4 and 5 read no parameters. Each
// missing entry falls back on its own, so a one-value array for type 3 sets only the lower bound.
bool Activation::set(int type_, const Mat& params) {
    type = type_;
    if (type < 0 || type > 6) return false;
    // An empty parameter array counts as zero values, so every parameter takes its default.
    const int n = params.empty() ? 0 : params.w;
    if (type == 2) {
        p0 = n > 0 ? params[0] : 0.f;
    } else if (type == 3) {
        p0 = n > 0 ? params[0] : -FLT_MAX;
        p1 = n > 1 ? params[1] : FLT_MAX;
    } else if (type == 6) {
        p0 = n > 0 ? params[0] : 0.2f;
        p1 = n > 1 ? params[1] : 0.5f;
    }
    return true;
}

// In this buffer form, types 0 to 2 are computed inline. Every other type goes through the
// single-value apply overload for each element.
void Activation::apply(float* p, size_t n) const {
    switch (type) {
        case 0:
            return;
        case 1:
            for (size_t i = 0; i < n; i++) p[i] = std::max(p[i], 0.f);
            return;
        case 2:
            // Leaky ReLU without a branch: for v = -2 and p0 = 0.1, the max term gives 0 and the
            // min term gives -0.2.
            for (size_t i = 0; i < n; i++) p[i] = std::max(p[i], 0.f) + std::min(p[i], 0.f) * p0;
            return;
        default:
            for (size_t i = 0; i < n; i++) p[i] = apply(p[i]);
    }
}

namespace {

// A layer applying one float function to every value, in place.
template <typename Fn>
class Pointwise : public Layer {
  public:
    Pointwise() {
        one_blob_only = true;
        support_inplace = true;
    }
    // Runs one task per channel from channels_of, with the blob's total count as the work
    // estimate. Each task replaces ch.size values starting ch.step floats into the data.
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Channels ch = channels_of(m);
        const Fn& fn = fn_;
        parallel_for(ch.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + ch.step * q;
            for (size_t i = 0; i < ch.size; i++) p[i] = fn(p[i]);
        });
        return 0;
    }

  protected:
    // Function object holding the layer's parameters. Derived layers fill its fields in
    // load_param, and forward reads it as const.
    Fn fn_;
};

struct ReluFn {
    float slope = 0.f;
    // Same branch-free form as Activation type 2. Slope 0 gives plain ReLU, and slope 1 leaves
    // every value unchanged.
    float operator()(float v) const { return std::max(v, 0.f) + std::min(v, 0.f) * slope; }
};
class ReLU : public Pointwise<ReluFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.slope = pd.get(0, 0.f);
        return 0;
    }
};

struct ClipFn {
    float lo = -FLT_MAX, hi = FLT_MAX;
    // max runs before min, so if lo exceeds hi every value becomes hi.
    float operator()(float v) const { return std::min(std::max(v, lo), hi); }
};
class Clip : public Pointwise<ClipFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.lo = pd.get(0, -FLT_MAX);
        fn_.hi = pd.get(1, FLT_MAX);
        return 0;
    }
};

struct SigmoidFn {
    float operator()(float v) const { return sigmoid(v); }
};
using Sigmoid = Pointwise<SigmoidFn>;

struct SwishFn {
    float operator()(float v) const { return v * sigmoid(v); }
};
using Swish = Pointwise<SwishFn>;

struct TanHFn {
    float operator()(float v) const { return std::tanh(v); }
};
using TanH = Pointwise<TanHFn>;

struct MishFn {
    // softplus is computed as log1p(exp(v)). For large v, exp overflows to infinity, tanh of
    // infinity is 1, and the result is v itself.
    float operator()(float v) const { return v * std::tanh(std::log1p(std::exp(v))); }
};
using Mish = Pointwise<MishFn>;

struct AbsFn {
    float operator()(float v) const { return std::fabs(v); }
};
using AbsVal = Pointwise<AbsFn>;

struct EluFn {
    float alpha = 0.1f;
    // For v = -1 and alpha 0.1 the result is 0.1 * (e^-1 - 1), about -0.063. Zero and positive
    // values pass unchanged.
    float operator()(float v) const { return v < 0.f ? alpha * (std::exp(v) - 1.f) : v; }
};
class ELU : public Pointwise<EluFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.alpha = pd.get(0, 0.1f);
        return 0;
    }
};

struct HardSigmoidFn {
    float alpha = 0.2f, beta = 0.5f;
    // A linear ramp clamped to [0, 1]. With the defaults it is 0 at or below -2.5 and 1 at or
    // above 2.5.
    float operator()(float v) const { return std::min(std::max(v * alpha + beta, 0.f), 1.f); }
};
class HardSigmoid : public Pointwise<HardSigmoidFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.alpha = pd.get(0, 0.2f);
        fn_.beta = pd.get(1, 0.5f);
        return 0;
    }
};

struct HardSwishFn {
    float alpha = 0.2f, beta = 0.5f;
    // Multiplies v by the same clamped ramp as HardSigmoid. The result is 0 where the ramp is 0
    // and v itself where the ramp reaches 1.
    float operator()(float v) const { return v * std::min(std::max(v * alpha + beta, 0.f), 1.f); }
};
class HardSwish : public Pointwise<HardSwishFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.alpha = pd.get(0, 0.2f);
        fn_.beta = pd.get(1, 0.5f);
        return 0;
    }
};

struct DropoutFn {
    float scale = 1.f;
    // Multiplies every value by one factor from key 0. The default of 1 leaves the blob unchanged.
    float operator()(float v) const { return v * scale; }
};
class Dropout : public Pointwise<DropoutFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.scale = pd.get(0, 1.f);
        return 0;
    }
};

struct UnaryFn {
    int op = 0;
    // Codes 0 to 18 each select one float function. Any other code, 19 included, truncates toward
    // zero.
    float operator()(float v) const {
        switch (op) {
            case 0:
                return std::fabs(v);
            case 1:
                return -v;
            case 2:
                return std::floor(v);
            case 3:
                return std::ceil(v);
            case 4:
                return v * v;
            case 5:
                return std::sqrt(v);
            case 6:
                return 1.f / std::sqrt(v);
            case 7:
                return std::exp(v);
            case 8:
                return std::log(v);
            case 9:
                return std::sin(v);
            case 10:
                return std::cos(v);
            case 11:
                return std::tan(v);
            case 12:
                return std::asin(v);
            case 13:
                return std::acos(v);
            case 14:
                return std::atan(v);
            case 15:
                return 1.f / v;
            case 16:
                return std::tanh(v);
            case 17:
                return std::log10(v);
            case 18:
                return std::nearbyint(v);
            default:
                return std::trunc(v);
        }
    }
};
class UnaryOp : public Pointwise<UnaryFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.op = pd.get(0, 0);
        // Codes outside 0 to 19 make loading fail.
        return fn_.op >= 0 && fn_.op <= 19 ? 0 : -1;
    }
};

// Multi-blob in-place layer that returns success and leaves every blob untouched.
class Noop : public Layer {
  public:
    Noop() { support_inplace = true; }
    int forward_inplace(std::vector<Mat>&, const Option&) const override { return 0; }
};

// y = a[q] * x + b[q] per channel plane (see planes_of); a or b may be empty.
class ChannelAffine : public Layer {
  public:
    ChannelAffine() {
        one_blob_only = true;
        support_inplace = true;
    }
    // An empty a_ means factor 1 and an empty b_ means offset 0. A non-empty array of width 1
    // applies its single value to every plane. A wider array needs at least one entry per plane;
    // otherwise forward returns -1 before writing anything.
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Planes pl = planes_of(m);
        if ((!a_.empty() && a_.w != 1 && a_.w < pl.count) || (!b_.empty() && b_.w != 1 && b_.w < pl.count)) return -1;
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            // With one entry per plane, plane q uses entry q. With width 1, every plane uses entry
            // 0.
            const float a = a_.empty() ? 1.f : a_[a_.w == 1 ? 0 : q];
            const float b = b_.empty() ? 0.f : b_[b_.w == 1 ? 0 : q];
            for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
        });
        return 0;
    }

  protected:
    Mat a_, b_;
};

class BatchNorm : public ChannelAffine {
  public:
    // The channel count sizes all four arrays read in load_model, so it must be positive.
    int load_param(const ParamDict& pd) override {
        channels_ = pd.get(0, 0);
        eps_ = pd.get(1, 0.f);
        return channels_ > 0 ? 0 : -1;
    }
    // The model stores four arrays in this order: slope, mean, variance and bias. They are folded
    // into one factor and one offset per channel, so forward is a single multiply-add per value.
    int load_model(const ModelBin& mb) override {
        const Mat slope = mb.load(channels_, 1), mean = mb.load(channels_, 1), var = mb.load(channels_, 1),
                  bias = mb.load(channels_, 1);
        if (slope.empty() || mean.empty() || var.empty() || bias.empty()) return -1;
        a_.create(channels_);
        b_.create(channels_);
        if (a_.empty() || b_.empty()) return -1;
        for (int i = 0; i < channels_; i++) {
            // Example: slope 2, mean 1, var 3 and eps 1 give sd 2, a = 1 and b = bias - 1. This
            // matches slope * (x - mean) / sd + bias.
            const float sd = std::sqrt(var[i] + eps_);
            a_[i] = slope[i] / sd;
            b_[i] = bias[i] - slope[i] * mean[i] / sd;
        }
        return 0;
    }

  private:
    int channels_ = 0;
    float eps_ = 0.f;
};

// Offset-only use of ChannelAffine. a_ stays empty, so each plane gets x + b.
class Bias : public ChannelAffine {
  public:
    int load_param(const ParamDict& pd) override {
        size_ = pd.get(0, 0);
        return size_ > 0 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        b_ = mb.load(size_, 1);
        return b_.empty() ? -1 : 0;
    }

  private:
    int size_ = 0;
};

class PReLU : public Layer {
  public:
    PReLU() {
        one_blob_only = true;
        support_inplace = true;
    }
    int load_param(const ParamDict& pd) override {
        num_slope_ = pd.get(0, 0);
        return num_slope_ > 0 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        slope_ = mb.load(num_slope_, 1);
        return slope_.empty() ? -1 : 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Planes pl = planes_of(m);
        // The model holds either one slope shared by all planes or at least one slope per plane;
        // anything else returns -1.
        if (num_slope_ != 1 && num_slope_ < pl.count) return -1;
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            const float s = slope_[num_slope_ == 1 ? 0 : q];
            // With slope 0.25, an input of -4 becomes -1 and an input of 3 stays 3.
            for (size_t i = 0; i < pl.size; i++) p[i] = std::max(p[i], 0.f) + std::min(p[i], 0.f) * s;
        });
        return 0;
    }

  private:
    int num_slope_ = 0;
    Mat slope_;
};

// Scale: per-channel factors from the weights, or from a second input blob
// when the size is -233.
class Scale : public Layer {
  public:
    Scale() { support_inplace = true; }
    // A size of -233 takes the factors from a second input blob at forward time, so one_blob_only
    // keeps its constructed value. A positive size reads the factors from the model. Any other
    // value fails.
    int load_param(const ParamDict& pd) override {
        size_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        if (size_ != -233) one_blob_only = true;
        return size_ > 0 || size_ == -233 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        if (size_ != -233) {
            scale_ = mb.load(size_, 1);
            if (scale_.empty()) return -1;
        }
        // The bias is read only with model factors. With -233, bias_ stays empty and no offset is
        // added.
        if (bias_term_ && size_ != -233) {
            bias_ = mb.load(size_, 1);
            if (bias_.empty()) return -1;
        }
        return 0;
    }
    // Single-blob form. With size -233, scale_ is empty and apply returns -1.
    int forward_inplace(Mat& m, const Option& opt) const override { return apply(m, scale_, opt); }
    // Two-blob form: the second blob supplies the factors, and the first blob is changed in place.
    int forward_inplace(std::vector<Mat>& blobs, const Option& opt) const override {
        if (blobs.size() != 2) return -1;
        return apply(blobs[0], blobs[1], opt);
    }

  private:
    int apply(Mat& m, const Mat& scale, const Option& opt) const {
        const Planes pl = planes_of(m);
        // The factor blob may have any shape. It is flattened and needs at least one value per
        // plane; for example, a 4x1x2 blob gives 8 factors for up to 8 planes.
        if (scale.empty() || static_cast<size_t>(scale.w) * scale.h * scale.c < static_cast<size_t>(pl.count))
            return -1;
        const Mat s = scale.reshape(scale.w * scale.h * scale.c);
        if (!bias_.empty() && bias_.w < pl.count) return -1;
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            const float a = s[q];
            const float b = bias_.empty() ? 0.f : bias_[q];
            for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
        });
        return 0;
    }
    int size_ = 0;
    int bias_term_ = 0;
    Mat scale_, bias_;
};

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
        // The channels must split evenly into groups, so 6 channels with group 4 fails.
        return group_ > 0 && channels_ > 0 && channels_ % group_ == 0 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        // Without affine no weights are read, and each group is only normalised.
        if (!affine_) return 0;
        gamma_ = mb.load(channels_, 1);
        beta_ = mb.load(channels_, 1);
        return gamma_.empty() || beta_.empty() ? -1 : 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Planes pl = planes_of(m);
        // The blob's plane count must equal the configured channel count.
        if (pl.count != channels_) return -1;
        // Example: 8 channels in 2 groups give per_group 4, so group 1 covers channels 4 to 7.
        const int per_group = channels_ / group_;
        // Runs one task per group. The first pass sums for the mean and the second sums squared
        // deviations from that mean, both in double. The third pass rewrites each channel as a
        // single multiply-add.
        parallel_for(group_, opt.num_threads, m.total(), [&](int g, int) {
            double sum = 0.0, sqsum = 0.0;
            for (int q = g * per_group; q < (g + 1) * per_group; q++) {
                const float* p = static_cast<const float*>(m.data) + pl.step * q;
                for (size_t i = 0; i < pl.size; i++) sum += p[i];
            }
            const double count = static_cast<double>(per_group) * pl.size;
            const double mean = sum / count;
            for (int q = g * per_group; q < (g + 1) * per_group; q++) {
                const float* p = static_cast<const float*>(m.data) + pl.step * q;
                for (size_t i = 0; i < pl.size; i++) sqsum += (p[i] - mean) * (p[i] - mean);
            }
            // This is the group's inverse standard deviation, with eps added to the variance
            // before the square root.
            const float inv = static_cast<float>(1.0 / std::sqrt(sqsum / count + eps_));
            for (int q = g * per_group; q < (g + 1) * per_group; q++) {
                float* p = static_cast<float*>(m.data) + pl.step * q;
                const float a = affine_ ? gamma_[q] * inv : inv;
                // Folds the normalisation into one multiply-add: gamma * (x - mean) * inv + beta
                // equals x * a + (beta - mean * a).
                const float b = (affine_ ? beta_[q] : 0.f) - static_cast<float>(mean) * a;
                for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
            }
        });
        return 0;
    }

  private:
    // A nonzero affine_ means gamma_ and beta_ were loaded, and they are used per channel.
    int group_ = 1, channels_ = 0, affine_ = 1;
    float eps_ = 0.001f;
    Mat gamma_, beta_;
};

}  // namespace

NCNN_DEFINE_CREATOR(ReLU)
NCNN_DEFINE_CREATOR(Clip)
NCNN_DEFINE_CREATOR(Sigmoid)
NCNN_DEFINE_CREATOR(Swish)
NCNN_DEFINE_CREATOR(TanH)
NCNN_DEFINE_CREATOR(Mish)
NCNN_DEFINE_CREATOR(AbsVal)
NCNN_DEFINE_CREATOR(ELU)
NCNN_DEFINE_CREATOR(HardSigmoid)
NCNN_DEFINE_CREATOR(HardSwish)
NCNN_DEFINE_CREATOR(Dropout)
NCNN_DEFINE_CREATOR(UnaryOp)
NCNN_DEFINE_CREATOR(Noop)
NCNN_DEFINE_CREATOR(BatchNorm)
NCNN_DEFINE_CREATOR(Bias)
NCNN_DEFINE_CREATOR(PReLU)
NCNN_DEFINE_CREATOR(Scale)
NCNN_DEFINE_CREATOR(GroupNorm)

}  // namespace ncnn
