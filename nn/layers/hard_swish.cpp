// HardSwish: x * clamp(alpha (0) * x + beta (1), 0, 1).
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct HardSwishFn {
    float alpha = 0.2f, beta = 0.5f;
    void operator()(float* p, size_t n) const { kernels().hardswish(p, n, alpha, beta); }
};

class HardSwish : public Pointwise<HardSwishFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.alpha = pd.get(0, 0.2f);
        fn_.beta = pd.get(1, 0.5f);
        return 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(HardSwish)

}  // namespace ncnn
