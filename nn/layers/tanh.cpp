// TanH: hyperbolic tangent.
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct TanHFn {
    float operator()(float v) const { return std::tanh(v); }
};
using TanH = Pointwise<TanHFn>;

}  // namespace

NCNN_DEFINE_CREATOR(TanH)

}  // namespace ncnn
