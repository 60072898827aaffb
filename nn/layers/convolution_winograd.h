// Internal: 3x3 stride-1 convolution by Winograd's minimal filtering.
#pragma once

#include <vector>

#include "nn/kernels.h"
#include "nn/layers/convolution_common.h"
#include "nn/option.h"

namespace ncnn {

// F(2x2, 3x3): every 2x2 output tile comes from a 4x4 input tile with 16
// products per (input, output) channel pair instead of 36. The 16
// transformed positions are 16 matrix products of (outputs x inputs) by
// (inputs x tiles).
class Winograd3x3 {
  public:
    static bool suits(const ConvParams& cp, int inch) {
        return cp.kw == 3 && cp.kh == 3 && cp.sw == 1 && cp.sh == 1 && cp.dw == 1 && cp.dh == 1 && cp.group == 1 &&
               inch >= 8 && cp.num_output >= 8;
    }

    // U = G g G^T for every (output, input) pair, packed per position.
    void prepare(const float* weights, int outch, int inch);

    // in: the input without its padding, which pads and pad_value describe;
    // out: the output, sized already. Non-zero when the workers' scratch is
    // past the blob limits or cannot be allocated.
    int run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
            const Option& opt) const;

  private:
    std::vector<PackedWeights> packed_;
};

}  // namespace ncnn
