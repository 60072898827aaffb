// Internal: 3x3 stride-1 convolution on channel-packed blobs by Winograd's
// minimal filtering.
#pragma once

#include <vector>

#include "nn/layers/convolution_common.h"
#include "nn/layers/convolution_packed.h"
#include "nn/option.h"

namespace ncnn {

// F(4x4, 3x3) on packed blobs, input and output channels in multiples of 8:
// every tile of 4x4 outputs comes from a 6x6 input tile, 36 products per
// (input, output) channel pair instead of 144. The transforms work on the 8
// channels of a pack at once; each of the 36 transformed positions is then
// one product over a run of tiles, computed by the packed blocks as a 1x1
// convolution whose pixels are the tiles.
class PackedWinograd3x3 {
  public:
    static bool suits(const ConvParams& cp, int inch);
    void prepare(const Mat& weights, const Mat& bias, int outch, int inch);
    // out (packed, allocated by the caller) = conv(in), then the activation;
    // in: the packed input without its padding, which pads and pad_value
    // describe. Non-zero when the workers' scratch cannot be allocated.
    int run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Activation& act, const Option& opt) const;

  private:
    // one set of blocks per transformed position
    std::vector<PackedBlocks> positions_;
    std::vector<float> bias_;
    int in_packs_ = 0, out_packs_ = 0;
};

}  // namespace ncnn
