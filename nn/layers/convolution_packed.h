// Internal: the convolution family on channel-packed blobs (Mat::elempack
// 8): weights rearranged once at load for 8 channels per register.
#pragma once

#include <vector>

#include "nn/layers/convolution_common.h"

namespace ncnn {

// 1x1 convolution, stride 1, no padding, input and output channels in
// multiples of 8: a matrix product straight on the packed pixels.
class PackedConv1x1 {
  public:
    static bool suits(const ConvParams& cp, int inch);
    void prepare(const Mat& weights, const Mat& bias, int num_output, int inch);
    // out (packed, allocated by the caller) = conv(in), then the activation.
    void run(const Mat& in, Mat& out, const Activation& act, const Option& opt) const;

  private:
    // per block of two output packs (one for an odd last pack): for each
    // input channel k, the 16 (8) outputs' weights
    std::vector<float> weights_;
    std::vector<float> bias_;
    int in_packs_ = 0, out_packs_ = 0;
};

// Depthwise convolution of any kernel, stride and dilation, channels in
// multiples of 8, read in place from the packed planes.
class PackedDepthwise {
  public:
    static bool suits(const ConvParams& cp, int channels);
    void prepare(const Mat& weights, const Mat& bias, int channels, int maxk);
    // out (packed, allocated by the caller) = conv(in), then the activation.
    void run(const Mat& in, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const;

  private:
    // per pack: for each tap, the 8 channels' weights
    std::vector<float> weights_;
    std::vector<float> bias_;
};

}  // namespace ncnn
