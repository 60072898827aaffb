// AbsVal: absolute value.
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct AbsValFn {
    float operator()(float v) const { return std::fabs(v); }
};
using AbsVal = Pointwise<AbsValFn>;

}  // namespace

NCNN_DEFINE_CREATOR(AbsVal)

}  // namespace ncnn
