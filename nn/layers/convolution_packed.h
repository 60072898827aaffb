// Internal: the convolution family on channel-packed blobs (Mat::elempack
// 8): weights rearranged once at load for 8 channels per register.
#pragma once

#include <limits>
#include <vector>

#include "nn/layers/convolution_common.h"

namespace ncnn {

// Bounds the packed kernels clamp their outputs to as they store them:
// no activation, ReLU and clip are computed there, NaN as their layers have
// it: kept, or made the lower bound by clip (nan_low).
struct Clamp {
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    bool nan_low = false;
    // The bounds that compute act; false (and no bounds) for the other
    // activations, which the caller applies.
    static bool of(const Activation& act, Clamp& c) {
        c = Clamp();
        if (act.type == 1) c.lo = 0.f;
        if (act.type == 3) c.lo = act.p0, c.hi = act.p1, c.nan_low = true;
        return act.type <= 1 || act.type == 3;
    }
};

// The convolution kernels on packed blobs are one matrix product read in
// place: for output pixels r = 0, 1, ... of a run, tap t and input group kp
// of `lanes` channels side by side (a pack of 8, or one plain channel),
// the input pixel is at a + kp * in_step + taps[t] + r * ps (ps: the
// stride between the run's pixels, in floats); the weights hold, for
// k = (kp * ntaps + t) * lanes + l, the outputs' weights of input channel
// kp * lanes + l at tap t. A 1x1 convolution is the case of one tap.
struct PackedRun {
    const float* a;
    size_t in_step;
    int in_packs;
    const int* taps;
    int ntaps;
    int ps;
    int lanes;
};

// The output channels of a product on packed blobs in blocks of packs that
// the kernels compute together (four packs where the processor has the
// AVX-512 kernel for them, then two and one), with the weights arranged for
// them: for each input pack (or plain channel), tap and lane, the block's
// outputs side by side.
class PackedBlocks {
  public:
    struct Block {
        int op, np;  // output packs [op, op + np)
        size_t offset;
    };
    // weights[(o * inch + i) * maxk + t]: output o, input channel i, tap t;
    // `lanes` input channels side by side (8, or 1 for plain inputs).
    void prepare(const float* weights, int num_output, int inch, int maxk, int lanes);
    int count() const { return static_cast<int>(blocks_.size()); }
    const Block& block(int i) const { return blocks_[i]; }
    // n pixels of run into block i: `out` is its first pack at the run's
    // first pixel, the next packs `out_step` floats on; bias holds the
    // block's outputs, which are clamped to `clamp`.
    void compute(const PackedRun& run, int i, int n, const float* bias, const Clamp& clamp, float* out,
                 size_t out_step) const;

  private:
    std::vector<Block> blocks_;
    std::vector<float> weights_;
};

// Regular convolution (one group) of any kernel, stride and dilation with
// output channels in multiples of 8, into a packed blob: a matrix product
// read in place from the input pixels (a 1x1 convolution straight from the
// input, others from a padded copy of it). The input is packed when its
// channels are a multiple of 8, plain otherwise (first layers).
class PackedConv {
  public:
    static bool suits(const ConvParams& cp);
    // True when every output pack goes through the AVX-512 blocks, whose
    // direct product then outruns the Winograd form on plain blobs.
    static bool all_wide(const ConvParams& cp);
    void prepare(const Mat& weights, const Mat& bias, const ConvParams& cp, int inch);
    // out (packed, allocated by the caller) = conv(in), then the activation;
    // non-zero when the padded copy cannot be made.
    int run(const Mat& in, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const;

  private:
    PackedBlocks blocks_;
    std::vector<float> bias_;
    int in_packs_ = 0, out_packs_ = 0, lanes_ = 8;
};

// Per-channel (depthwise) weights for packed planes: for each pack, tap by
// tap, the 8 channels' weights side by side; the bias likewise (zeros when
// the layer has none).
void pack_depthwise_weights(const Mat& weights, const Mat& bias, int channels, int maxk, std::vector<float>& packed,
                            std::vector<float>& packed_bias);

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
