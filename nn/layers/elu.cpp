// ELU: alpha (0) * (e^x - 1) below zero, x above.
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct EluFn {
    float alpha = 0.1f;
    void operator()(float* p, size_t n) const { kernels().elu(p, n, alpha); }
};

class ELU : public Pointwise<EluFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.alpha = pd.get(0, 0.1f);
        return 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(ELU)

}  // namespace ncnn
