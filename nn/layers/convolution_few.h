// Internal: 1x1 convolution over a few channels on plain blobs.
#pragma once

#include "nn/layers/convolution_common.h"
#include "nn/option.h"

namespace ncnn {

// A 1x1 stride-1 convolution without padding from and to a few channels
// (colour transforms at a network's input): each output plane is the bias
// plus the weighted input planes, eight pixels at a time, where a matrix
// product would spend its time filling and emptying mostly idle tiles.
struct FewChannels1x1 {
    static constexpr int kMaxChannels = 4;
    static bool suits(const ConvParams& cp, int inch) {
        const Pads& p = cp.pads.fixed;
        return cp.kw == 1 && cp.kh == 1 && cp.sw == 1 && cp.sh == 1 && cp.group == 1 &&
               cp.pads.same == SameRule::NONE && p.l == 0 && p.r == 0 && p.t == 0 && p.b == 0 && inch <= kMaxChannels &&
               cp.num_output <= kMaxChannels;
    }
    // out (allocated by the caller, the size of in) = conv(in), then the
    // activation; weights[p * inch + q].
    static void run(const Mat& in, const float* weights, const Mat& bias, const Activation& act, Mat& out,
                    const Option& opt);
};

}  // namespace ncnn
