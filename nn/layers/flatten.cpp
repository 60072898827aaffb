// Flatten: a blob seen as one vector.
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Flatten : public Layer {
  public:
    Flatten() {
        one_blob_only = true;
        // a packed blob is taken apart in the one copy that flattens it
        support_packing = keeps_packing = true;
    }
    int forward(const Mat& b, Mat& t, const Option&) const override {
        const int64_t count = static_cast<int64_t>(b.w) * b.h * b.c * b.elempack;
        if (!blob_shape_ok(1, count)) return -1;  // the Net names the shape refused
        t = b.reshape(static_cast<int>(count));
        return t.empty() ? -100 : 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        return shape_header(tops[0], 1, static_cast<int64_t>(b.w) * b.h * b.c) ? 0 : -1;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(Flatten)

}  // namespace ncnn
