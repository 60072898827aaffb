// Internal: depthwise transposed convolution on channel-packed planes.
#pragma once

#include <vector>

#include "nn/layers/convolution_common.h"

namespace ncnn {

// Each output pixel gathers the input pixels whose kernels reach it (at
// most (kh / sh) x (kw / sw) of them), 8 channels at a time, instead of
// each input pixel scattering its kernel.
class PackedDeconvDepthwise {
  public:
    // kernels of up to this many taps across and down
    static constexpr int kMaxTaps = 16;
    static bool suits(const ConvParams& cp, int inch_g) {
        return cp.group == cp.num_output && inch_g == 1 && cp.num_output % 8 == 0 && cp.num_output > 0 &&
               cp.kw <= kMaxTaps && cp.kh <= kMaxTaps;
    }
    void prepare(const Mat& weights, const Mat& bias, int channels, int maxk);
    // out (packed, allocated by the caller): the output rows and columns
    // from (cut_t, cut_l) on of the full transposed convolution of in, then
    // the activation.
    void run(const Mat& in, const ConvParams& cp, int cut_l, int cut_t, Mat& out, const Option& opt) const;

  private:
    // per pack: for each tap, the 8 channels' weights
    std::vector<float> weights_;
    std::vector<float> bias_;
};

}  // namespace ncnn
