// HardSigmoid: clamp(alpha (0) * x + beta (1), 0, 1).
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct HardSigmoidFn {
    float alpha = 0.2f, beta = 0.5f;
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

}  // namespace

NCNN_DEFINE_CREATOR(HardSigmoid)

}  // namespace ncnn
