// Dropout at inference: a constant scale (0).
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct DropoutFn {
    float scale = 1.f;
    float operator()(float v) const { return v * scale; }
};

class Dropout : public Pointwise<DropoutFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.scale = pd.get(0, 1.f);
        return 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(Dropout)

}  // namespace ncnn
