// Input: marks where the caller feeds a blob; passes it through.
#include "nn/layer_types.h"

namespace ncnn {

namespace {

class Input : public Layer {
  public:
    Input() {
        one_blob_only = true;
        support_inplace = true;
    }
    int forward_inplace(Mat&, const Option&) const override { return 0; }
};

}  // namespace

NCNN_DEFINE_CREATOR(Input)

}  // namespace ncnn
