// Grouped transposed convolution: the transposed convolution with groups.
#include "nn/layer_types.h"
#include "nn/layers/deconvolution.h"

namespace ncnn {

namespace {

class DeconvolutionDepthWise : public Deconvolution {
  public:
    DeconvolutionDepthWise() : Deconvolution(true) {}
};

}  // namespace

NCNN_DEFINE_CREATOR(DeconvolutionDepthWise)

}  // namespace ncnn
