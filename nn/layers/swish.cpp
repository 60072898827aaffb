// Swish: x * sigmoid(x).
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct SwishFn {
    float operator()(float v) const { return v * sigmoid(v); }
};
using Swish = Pointwise<SwishFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Swish)

}  // namespace ncnn
