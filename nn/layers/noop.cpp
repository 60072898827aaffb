// Noop: passes its blobs through unchanged.
#include "nn/layer_types.h"

namespace ncnn {

namespace {

class Noop : public Layer {
  public:
    Noop() { support_inplace = true; }
    int forward_inplace(std::vector<Mat>&, const Option&) const override { return 0; }
};

}  // namespace

NCNN_DEFINE_CREATOR(Noop)

}  // namespace ncnn
