// Mish: x * tanh(softplus(x)).
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct MishFn {
    float operator()(float v) const { return v * std::tanh(std::log1p(std::exp(v))); }
};
using Mish = Pointwise<MishFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Mish)

}  // namespace ncnn
