// Clip: values limited to [min (0), max (1)].
#include <cfloat>

#include "nn/layer_types.h"
#include "nn/layers/pointwise.h"

namespace ncnn {

namespace {

struct ClipFn {
    // The float extremes stand as the bounds until load_param reads them.
    float lo = -FLT_MAX, hi = FLT_MAX;
    float operator()(float v) const { return clip(v, lo, hi); }
};

class Clip : public Pointwise<ClipFn> {
  public:
    int load_param(const ParamDict& pd) override {
        // Key 0 gives the lower bound and key 1 the upper; a key absent from the dict leaves that
        // bound at the float extreme.
        fn_.lo = pd.get(0, -FLT_MAX);
        fn_.hi = pd.get(1, FLT_MAX);
        return 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(Clip)

}  // namespace ncnn
