// Sigmoid: 1 / (1 + e^-x).
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct SigmoidFn {
    // Hands the whole run of n floats, in place, to the sigmoid of the shared kernel table.
    void operator()(float* p, size_t n) const { kernels().sigmoid(p, n); }
};
using Sigmoid = Pointwise<SigmoidFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Sigmoid)

}  // namespace ncnn
