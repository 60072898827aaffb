// Sigmoid: 1 / (1 + e^-x).
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct SigmoidFn {
    float operator()(float v) const { return sigmoid(v); }
};
using Sigmoid = Pointwise<SigmoidFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Sigmoid)

}  // namespace ncnn
