// Internal: the convolution layer, which the grouped (depthwise) type
// extends.
#pragma once

#include <variant>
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
    // Output size for input planes of b's shape, those of a 1-D blob where
    // `row` (see input_pads); false when it does not fit.
    bool output_size(const Mat& b, bool row, int& outw, int& outh) const;
    // The input as the planes the layer reads (see as_planes), once their
    // channels match the weights and the window fits them; otherwise
    // refuses it with the reason.
    int take_input(const Mat& bottom, Mat& b) const;
    // Padding and output blob for input planes b (`row`: those of a 1-D
    // blob); non-zero when b does not fit.
    int prepare_output(const Mat& b, bool row, Pads& pads, Phased& ph, Mat& out) const;
    // The same for a packed input: the output is packed as well.
    int prepare_packed_output(const Mat& b, bool row, Pads& pads, Mat& out) const;

    bool grouped_;
    ConvParams cp_;
    Mat weights_, bias_;

  private:
    // True when b is a vector of as many values as each output's 1x1
    // weights take: the layer is then the fully connected product over it,
    // its pads and strides not read, and its output a vector too.
    bool vector_product(const Mat& b) const {
        return !grouped_ && b.dims == 1 && cp_.kw == 1 && cp_.kh == 1 && b.w == cp_.weight_data_size / cp_.num_output;
    }
    int forward_vector(const Mat& b, Mat& top, const Option& opt) const;
    // forward over the planes take_input gave (`row`: those of a 1-D blob).
    int forward_planes(const Mat& b, bool row, Mat& top, const Option& opt) const;

    // The matrix products over the padded input, one per group.
    struct Gemm {
        std::vector<PackedWeights> groups;
    };
    // 1x1 over a few channels (FewChannels1x1), reading the weights as loaded.
    struct Few {};
    // 3x3 over a few input channels, with the matrix products for inputs
    // too wide for the direct form.
    struct Direct {
        DirectConv3x3 conv;
        Gemm wide;
    };
    // How the layer computes, with its own arrangement of the weights, chosen
    // once they are loaded (create_pipeline). The packed forms write packed
    // outputs from packed inputs where support_packing is set (PackedConv
    // reads plain ones otherwise); either packs a plain input of channels in
    // packs of 8 it is handed (see forward).
    std::variant<Gemm, Few, Direct, Winograd3x3, PackedConv, PackedWinograd3x3> form_;
};

}  // namespace ncnn
