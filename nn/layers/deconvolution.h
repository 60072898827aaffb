// Internal: the transposed convolution layer.
#pragma once

#include <climits>
#include <vector>

#include "nn/kernels.h"
#include "nn/layers/convolution_common.h"
#include "nn/layers/deconvolution_packed.h"

namespace ncnn {

// Transposed convolution; the depthwise type extends it with groups.
class Deconvolution : public Layer {
  public:
    Deconvolution() : Deconvolution(false) {}
    int load_param(const ParamDict& pd) override {
        if (cp_.load(pd, grouped_, true) != 0) return -1;
        out_pad_r_ = pd.get(18, 0);
        out_pad_b_ = pd.get(19, out_pad_r_);
        out_w_ = pd.get(20, 0);
        out_h_ = pd.get(21, out_w_);
        return all_within(0, kMaxLayerExtent, out_pad_r_, out_pad_b_) &&
                       all_within(INT_MIN, static_cast<int>(kMaxBlobAxis), out_w_, out_h_)
                   ? 0
                   : -1;
    }
    int load_model(const ModelBin& mb) override { return cp_.load_weights(mb, weights_, bias_); }
    int create_pipeline(const Option& opt) override;
    int destroy_pipeline(const Option& opt) override;

    int forward(const Mat& b, Mat& top, const Option& opt) const override;
    // every input value meets every weight of its group
    double forward_work(const std::vector<Mat>& bottoms) const override {
        const double reads = Layer::forward_work(bottoms);
        int w, h, c;
        if (bottoms.size() != 1 || !plane_sizes(bottoms[0], w, h, c)) return reads;
        return reads + static_cast<double>(w) * h * cp_.num_output * cp_.inch_per_group() * cp_.maxk();
    }

    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        int w, h, c, fw, fh, l, r, t, bo;
        if (bottoms.size() != 1 || tops.size() != 1 || !plane_sizes(bottoms[0], w, h, c) ||
            c != cp_.inch_per_group() * cp_.group || output_cut(w, h, fw, fh, l, r, t, bo) != 0)
            return -1;
        return shape_header(tops[0], 3, fw - l - r, fh - t - bo, cp_.num_output) ? 0 : -1;
    }

  protected:
    explicit Deconvolution(bool grouped) : grouped_(grouped) { one_blob_only = true; }

  private:
    // The full output's size for an input plane of w x h and the rows and
    // columns cut from each side: the explicit pads, or with an output size
    // (20, 21) the SAME rule any pad names (see read_pads); an output size
    // without a rule cuts nothing. Non-zero when nothing is left.
    int output_cut(int w, int h, int& fw, int& fh, int& l, int& r, int& t, int& bo) const;

    // The full output through matrix products (gemm_): non-zero when the
    // products' scratch cannot be made (the caller then scatters).
    int forward_gemm(const Mat& b, Mat& full, const Option& opt) const;
    // With phased_: the output top (allocated by the caller), full-output
    // rows and columns from (t, l) on, through matrix products that write
    // each output value once. Non-zero when the scratch cannot be made.
    int forward_phased(const Mat& b, int l, int t, Mat& top, const Option& opt) const;

    bool grouped_;
    ConvParams cp_;
    // depthwise on packed blobs (support_packing)
    PackedDeconvDepthwise packed_;
    // per group, the weights as a matrix of (output channel, tap) rows by
    // input channel columns, for layers that sum over several input channels
    std::vector<PackedWeights> gemm_;
    // When the stride divides the kernel (no dilation), output value (y, x)
    // at stride step (i, j) (y = i * sh + ry, x = j * sw + rx) sums the
    // kh / sh by kw / sw taps (ry + a * sh, rx + b * sw) over input (i - a,
    // j - b): gemm_ then holds per group rows of (output channel, ry, rx)
    // by columns of (input channel, a, b), and row_bias_ the rows' biases
    // (per group, whole panels).
    bool phased_ = false;
    std::vector<float> row_bias_;
    int out_pad_r_ = 0, out_pad_b_ = 0, out_w_ = 0, out_h_ = 0;
    Mat weights_, bias_;
};

}  // namespace ncnn
