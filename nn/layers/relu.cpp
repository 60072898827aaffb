// ReLU, leaky when the slope (0) is non-zero.
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct ReluFn {
    float slope = 0.f;
    float operator()(float v) const { return std::max(v, 0.f) + std::min(v, 0.f) * slope; }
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
