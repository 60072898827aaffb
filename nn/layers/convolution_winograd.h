// Internal: 3x3 stride-1 convolution by Winograd's minimal filtering.
#pragma once

#include <type_traits>
#include <vector>

#include "nn/kernels.h"
#include "nn/layers/convolution_common.h"
#include "nn/option.h"

namespace ncnn {

// F(m x m, 3x3) for output tiles of m = 2 or 4: every tile comes from an
// (m + 2) x (m + 2) input tile, with 16 products per (input, output) channel
// pair instead of 36 for 2x2 outputs, 36 instead of 144 for 4x4. Each
// transformed position is one matrix product of (outputs x inputs) by
// (inputs x tiles).
class Winograd3x3 {
  public:
    static bool suits(const ConvParams& cp, int inch) {
        return cp.kw == 3 && cp.kh == 3 && cp.sw == 1 && cp.sh == 1 && cp.dw == 1 && cp.dh == 1 && cp.group == 1 &&
               inch >= 8 && cp.num_output >= 8;
    }

    // U = G g G^T for every (output, input) pair, packed per position, for
    // 2x2 tiles and, where the layer may gain from them (or all_tiles is
    // set), for 4x4 tiles. 4x4 tiles lost wherever a layer has fewer
    // outputs than inputs: their costlier input transform then outweighs
    // the products they save (bench/nn/winograd_bench).
    void prepare(const float* weights, int outch, int inch, bool all_tiles = false);

    // in: the input without its padding, which pads and pad_value describe;
    // out: the output, sized already. tile 2 or 4 forces that tile size
    // (4 needs its weights); 0 chooses by the plane. Non-zero when the
    // workers' scratch is past the blob limits or cannot be allocated.
    int run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
            const Option& opt, int tile = 0) const;

  private:
    template <int M>
    int run_tiles(std::integral_constant<int, M> tile, const std::vector<PackedWeights>& packed, const Mat& in,
                  const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
                  const Option& opt) const;

    std::vector<PackedWeights> packed2_, packed4_;
};

}  // namespace ncnn
