// BatchNorm with fixed statistics, folded into one scale and shift per
// channel at load.
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/channel_affine.h"

namespace ncnn {

namespace {

class BatchNorm : public ChannelAffine {
  public:
    // Folds y = slope (x - mean) / sqrt(var + eps) + bias into a x + b.
    BatchNorm() : ChannelAffine("channels' statistics (0)", false) {}
    int load_param(const ParamDict& pd) override {
        channels_ = pd.get(0, 0);
        eps_ = pd.get(1, 0.f);
        return params_within({{0, channels_}}, 1, INT_MAX) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        // The four arrays are read in this order, each channels_ long.
        const Mat slope = mb.load(channels_, 1), mean = mb.load(channels_, 1), var = mb.load(channels_, 1),
                  bias = mb.load(channels_, 1);
        if (slope.empty() || mean.empty() || var.empty() || bias.empty()) return -1;
        a_.create(channels_);
        b_.create(channels_);
        if (a_.empty() || b_.empty()) return -1;
        for (int i = 0; i < channels_; i++) {
            // Slope 2, mean 1, var 3, eps 1, bias 0.5 give sd 2, a 1 and b -0.5.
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

}  // namespace

NCNN_DEFINE_CREATOR(BatchNorm)

}  // namespace ncnn
