// Swish: x * sigmoid(x).
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct SwishFn {
    void operator()(float* p, size_t n) const { kernels().swish(p, n); }
};
using Swish = Pointwise<SwishFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Swish)

}  // namespace ncnn
