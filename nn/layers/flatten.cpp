// Flatten: a blob seen as one vector.
#include "nn/layer_types.h"

namespace ncnn {

namespace {

class Flatten : public Layer {
  public:
    Flatten() { one_blob_only = true; }
    int forward(const Mat& b, Mat& t, const Option&) const override {
        t = b.reshape(b.w * b.h * b.c);
        return t.empty() ? -100 : 0;
    }
};

}  // namespace

NCNN_DEFINE_CREATOR(Flatten)

}  // namespace ncnn
