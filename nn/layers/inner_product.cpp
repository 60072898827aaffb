// Fully connected layer: one dot product per output.
#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class InnerProduct : public Layer {
  public:
    InnerProduct() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        num_output_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        weight_data_size_ = pd.get(2, 0);
        int8_scale_term_ = pd.get(8, 0);
        if (!act_.set(pd.get(9, 0), pd.get(10, Mat()))) return -1;
        if (!params_within({{0, num_output_}, {2, weight_data_size_}}, 1, INT_MAX)) return -1;
        if (weight_data_size_ % num_output_ != 0)
            return refuse("{} weights (2) are not a whole number of rows for {} outputs (0)", weight_data_size_,
                          num_output_);
        return 0;
    }
    int load_model(const ModelBin& mb) override {
        weights_ = mb.load(weight_data_size_, 0);
        if (weights_.empty()) return -1;
        if (bias_term_) {
            bias_ = mb.load(num_output_, 1);
            if (bias_.empty()) return -1;
        }
        if (int8_scale_term_) {
            const Mat scales = mb.load(num_output_, 1);
            if (scales.empty() || mb.load(1, 1).empty()) return -1;
            Mat w = weights_.clone();
            if (w.empty()) return -1;
            const int inch = weight_data_size_ / num_output_;
            for (int p = 0; p < num_output_; p++)
                for (int i = 0; i < inch; i++)
                    w[static_cast<size_t>(p) * inch + i] /= scales[p] == 0.f ? 1.f : scales[p];
            weights_ = w;
        }
        return 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        const int inch = weight_data_size_ / num_output_;
        if (b.dims == 2 && b.w == inch) return shape_header(tops[0], 2, num_output_, b.h) ? 0 : -1;
        if (static_cast<int64_t>(b.w) * b.h * b.c != inch) return -1;
        return shape_header(tops[0], 1, num_output_) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        const int inch = weight_data_size_ / num_output_;
        const Kernels& kern = kernels();
        if (b.dims == 2 && b.w == inch && b.h > 1) {
            // a matrix: one output row per input row
            Mat out(num_output_, b.h);
            if (out.empty()) return -100;
            parallel_for(b.h, opt.num_threads, static_cast<size_t>(weight_data_size_) * b.h, [&](int y, int) {
                for (int p = 0; p < num_output_; p++) out.row(y)[p] = output(kern, b.row(y), p, inch);
                act_.apply(out.row(y), num_output_);
            });
            top = out;
            return 0;
        }
        const int64_t count = static_cast<int64_t>(b.w) * b.h * b.c;
        if (count != inch) return refuse("{} values in, where its weights take {}", count, inch);
        const Mat flat = b.reshape(inch);
        if (flat.empty() || flat.w != inch) return -1;
        // A matrix of one row of inputs keeps its shape: one row of
        // outputs, computed as a vector's (its outputs split over the
        // threads rather than its one row).
        Mat out = b.dims == 2 && b.w == inch ? Mat(num_output_, 1) : Mat(num_output_);
        if (out.empty()) return -100;
        // A large product streams its weights from memory at what one core
        // reads, so every thread asked for shortens it by its share; once
        // a share is worth a wake-up, the workers are woken as for a large
        // network, and the product splits over all of them, not only over
        // those already polling.
        constexpr size_t kStreamedShare = size_t{1} << 20;  // weights: some 80 us from memory
        if (opt.num_threads > 1 && static_cast<size_t>(weight_data_size_) / opt.num_threads >= kStreamedShare)
            warm_workers(opt.num_threads);
        // four outputs at a time, the input read once for them
        const int quads = num_output_ / 4;
        parallel_for(quads + num_output_ % 4, opt.num_threads, static_cast<size_t>(weight_data_size_),
                     [&](int task, int) {
                         if (task >= quads) {
                             const int p = 4 * quads + task - quads;
                             out[p] = output(kern, flat, p, inch);
                             return;
                         }
                         float s[4];
                         kern.dot4(static_cast<const float*>(weights_) + static_cast<size_t>(task) * 4 * inch, inch,
                                   flat, inch, s);
                         for (int r = 0; r < 4; r++) {
                             const int p = task * 4 + r;
                             out[p] = with_bias(s[r], p);
                         }
                     });
        act_.apply(out, num_output_);
        top = out;
        return 0;
    }

    double forward_work(const std::vector<Mat>& bottoms) const override {
        const double reads = Layer::forward_work(bottoms);
        if (bottoms.size() != 1) return reads;
        const Mat& b = bottoms[0];
        const bool rows = b.dims == 2 && b.w == weight_data_size_ / num_output_ && b.h > 1;
        return reads + static_cast<double>(weight_data_size_) * (rows ? b.h : 1);
    }

  private:
    // Output p before the activation, which goes over whole rows of
    // outputs (the kernels the activation layers use).
    float output(const Kernels& kern, const float* x, int p, int inch) const {
        return with_bias(kern.dot(static_cast<const float*>(weights_) + static_cast<size_t>(p) * inch, x, inch), p);
    }
    float with_bias(float s, int p) const { return s + (bias_.empty() ? 0.f : bias_[p]); }

    int num_output_ = 0, bias_term_ = 0, weight_data_size_ = 0, int8_scale_term_ = 0;
    Activation act_;
    Mat weights_, bias_;
};

}  // namespace

NCNN_DEFINE_CREATOR(InnerProduct)

}  // namespace ncnn
