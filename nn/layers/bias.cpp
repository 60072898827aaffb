// Bias: one value added per channel; a 1-D or 2-D blob is one channel, as
// the format's other readers take it (the first value added to every
// value).
#include "nn/layer_types.h"
#include "nn/layers/channel_affine.h"

namespace ncnn {

namespace {

class Bias : public ChannelAffine {
  public:
    Bias() : ChannelAffine("biases (0)", true) {}
    int load_param(const ParamDict& pd) override {
        size_ = pd.get(0, 0);
        return params_within({{0, size_}}, 1, INT_MAX) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        b_ = mb.load(size_, 1);
        return b_.empty() ? -1 : 0;
    }

  private:
    int size_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Bias)

}  // namespace ncnn
