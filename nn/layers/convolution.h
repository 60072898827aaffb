// Internal: the convolution layer, which the grouped (depthwise) type
// extends.
#pragma once

#include <vector>

#include "nn/kernels.h"
#include "nn/layers/convolution_common.h"
#include "nn/layers/convolution_direct.h"
#include "nn/layers/convolution_few.h"
#include "nn/layers/convolution_packed.h"
#include "nn/layers/convolution_packed_winograd.h"
#include "nn/layers/convolution_winograd.h"

namespace ncnn {

// Regular convolution: every output channel sees every input channel.
class Convolution : public Layer {
  public:
    Convolution() : Convolution(false) {}
    int load_param(const ParamDict& pd) override { return cp_.load(pd, grouped_, false); }
    int load_model(const ModelBin& mb) override { return cp_.load_weights(mb, weights_, bias_); }
    int create_pipeline(const Option& opt) override;
    int destroy_pipeline(const Option& opt) override;
    int forward(const Mat& b, Mat& top, const Option& opt) const override;
    double forward_work(const std::vector<Mat>& bottoms) const override;
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override;

  protected:
    explicit Convolution(bool grouped) : grouped_(grouped) { one_blob_only = true; }
    // Output size for an input of b's shape; false when it does not fit.
    bool output_size(const Mat& b, int& outw, int& outh) const;
    // Padding and output blob for input b; non-zero when b does not fit.
    int prepare_output(const Mat& b, Pads& pads, Phased& ph, Mat& out) const;
    // The same for a packed input: the output is packed as well.
    int prepare_packed_output(const Mat& b, Pads& pads, Mat& out) const;

    bool grouped_;
    ConvParams cp_;
    Mat weights_, bias_;

  private:
    bool winograd_ = false;
    Winograd3x3 wino_;
    bool direct_ = false;
    DirectConv3x3 direct_conv_;
    bool few_ = false;
    std::vector<PackedWeights> packed_;
    // outputs packed (see PackedConv), from packed inputs where
    // support_packing is set and plain ones otherwise
    bool packed_out_ = false;
    PackedConv conv_packed_;
    // 3x3 stride 1 on packed blobs in and out; such a layer keeps no
    // weights for plain blobs and packs one it is handed
    bool packed_winograd_ = false;
    PackedWinograd3x3 winograd_packed_;
};

}  // namespace ncnn
