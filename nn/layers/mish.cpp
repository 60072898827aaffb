// Mish: x * tanh(softplus(x)).
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct MishFn {
    void operator()(float* p, size_t n) const { kernels().mish(p, n); }
};
using Mish = Pointwise<MishFn>;

}  // namespace

NCNN_DEFINE_CREATOR(Mish)

}  // namespace ncnn
