// HardSigmoid: clamp(alpha (0) * x + beta (1), 0, 1).
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct HardSigmoidFn : HardGate {
    float operator()(float v) const { return gate(v); }
};
using HardSigmoid = HardGated<HardSigmoidFn>;

}  // namespace

NCNN_DEFINE_CREATOR(HardSigmoid)

}  // namespace ncnn
