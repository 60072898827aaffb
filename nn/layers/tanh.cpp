// TanH: hyperbolic tangent.
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct TanHFn {
    void operator()(float* p, size_t n) const { kernels().tanh(p, n); }
};
using TanH = Pointwise<TanHFn>;

}  // namespace

NCNN_DEFINE_CREATOR(TanH)

}  // namespace ncnn
