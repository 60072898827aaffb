// Internal: 3x3 convolution over few input channels (a network's first
// layer), computed directly.
#pragma once

#include <vector>

#include "nn/layers/convolution_common.h"
#include "nn/option.h"

namespace ncnn {

// With 3 input channels a matrix product has only 27 values per output to
// sum, too few to pay for gathering them, and with 8 outputs its 6-row
// weight panels waste a third of their rows. This form reads each input row
// once per band of output rows and produces 8 output channels by 8 columns
// at a time. From some 32 outputs on, the matrix product is faster again:
// its panels then fill, and it loads fewer weights per multiply-add.
class DirectConv3x3 {
  public:
    // Input and output channels up to which the direct form is used.
    static constexpr int kMaxInputs = 4;
    static constexpr int kMaxOutputs = 16;

    static bool suits(const ConvParams& cp, int inch) {
        return cp.kw == 3 && cp.kh == 3 && cp.dw == 1 && cp.dh == 1 && cp.sw == cp.sh && (cp.sw == 1 || cp.sw == 2) &&
               cp.group == 1 && inch <= kMaxInputs && cp.num_output <= kMaxOutputs;
    }

    // Weights regrouped by 8 output channels, zero past the last one.
    void prepare(const float* weights, const Mat& bias, int outch, int inch, int stride);

    // Whether an input of this width keeps the per-thread rows small.
    bool fits(int outw) const;

    // in: the input without its padding; out: the output, sized already.
    // Non-zero when the workers' rows cannot be allocated.
    int run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Activation& act, const Option& opt) const;

  private:
    int inch_ = 0, stride_ = 1;
    std::vector<float> weights_;  // per group of 8 outputs: [inch * 9][8]
    std::vector<float> bias_;     // outputs rounded up to 8
};

}  // namespace ncnn
