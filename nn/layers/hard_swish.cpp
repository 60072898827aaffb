// HardSwish: x * clamp(alpha (0) * x + beta (1), 0, 1).
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct HardSwishFn : HardGate {
    void operator()(float* p, size_t n) const { kernels().hardswish(p, n, alpha, beta); }
};
using HardSwish = HardGated<HardSwishFn>;

}  // namespace

NCNN_DEFINE_CREATOR(HardSwish)

}  // namespace ncnn
