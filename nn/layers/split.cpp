// Split: hands one blob to several consumers without copying.
#include "nn/layer_types.h"

namespace ncnn {

namespace {

class Split : public Layer {
  public:
    Split() {
        support_packing = true;
        keeps_packing = true;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
        if (bottoms.size() != 1) return -1;
        for (Mat& t : tops) t = bottoms[0];
        return 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        return forward(bottoms, tops, Option());
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(Split)

}  // namespace ncnn
