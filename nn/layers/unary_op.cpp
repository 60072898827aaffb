// UnaryOp: one of twenty float functions chosen by the operation (0).
#include <cmath>

#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

// Holds the operation code set by load_param. Codes 7 and 16 go to whole-buffer kernels, and every
// other code is applied value by value through one().
struct UnaryFn {
    int op = 0;
    void operator()(float* p, size_t n) const {
        // exp and tanh each take the buffer kernel and return before the per-value loop, so those
        // values never pass through one() here.
        if (op == 7) return kernels().exp(p, n);
        if (op == 16) return kernels().tanh(p, n);
        for (size_t i = 0; i < n; i++) p[i] = one(p[i]);
    }
    // Each code from 0 to 18 picks one float function. Any other code, 19 included, falls to the
    // default and truncates toward zero.
    float one(float v) const {
        switch (op) {
            case 0:
                return std::fabs(v);
            case 1:
                return -v;
            case 2:
                return std::floor(v);
            case 3:
                return std::ceil(v);
            case 4:
                return v * v;
            case 5:
                return std::sqrt(v);
            case 6:
                return 1.f / std::sqrt(v);
            case 7:
                return std::exp(v);
            case 8:
                return std::log(v);
            case 9:
                return std::sin(v);
            case 10:
                return std::cos(v);
            case 11:
                return std::tan(v);
            case 12:
                return std::asin(v);
            case 13:
                return std::acos(v);
            case 14:
                return std::atan(v);
            case 15:
                return 1.f / v;
            case 16:
                return std::tanh(v);
            case 17:
                return std::log10(v);
            case 18:
                return std::nearbyint(v);
            default:
                return std::trunc(v);
        }
    }
};

class UnaryOp : public Pointwise<UnaryFn> {
  public:
    int load_param(const ParamDict& pd) override {
        fn_.op = pd.get(0, 0);
        // Loading returns 0 only when params_within accepts the code against the bounds 0 and 19;
        // otherwise it returns -1.
        return params_within({{0, fn_.op}}, 0, 19) ? 0 : -1;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(UnaryOp)

}  // namespace ncnn
