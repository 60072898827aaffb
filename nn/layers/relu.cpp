// ReLU, leaky when the slope (0) is non-zero.
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct ReluFn {
    float slope = 0.f;
    // without a slope a negative value is 0, -inf included (the product
    // would make it NaN)
    float operator()(float v) const { return v < 0.f ? (slope == 0.f ? 0.f : v * slope) : v; }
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
