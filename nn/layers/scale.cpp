// Scale: per-channel factors from the weights, or from a second input blob
// when the size is -233; an optional bias from the weights (with factors
// from the weights only: their count is the bias count).
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Scale : public Layer {
  public:
    Scale() { support_inplace = true; }
    int load_param(const ParamDict& pd) override {
        size_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        if (size_ != -233) one_blob_only = true;
        if (size_ == -233 && bias_term_)
            return refuse(
                "a bias (1={}) with the factors from a second input (0=-233): the scale size (0) counts "
                "the biases, and the file gives none",
                bias_term_);
        return size_ == -233 || params_within({{0, size_}}, 1, INT_MAX) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        if (size_ != -233) {
            scale_ = mb.load(size_, 1);
            if (scale_.empty()) return -1;
        }
        if (bias_term_ && size_ != -233) {
            bias_ = mb.load(size_, 1);
            if (bias_.empty()) return -1;
        }
        return 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override { return apply(m, scale_, opt); }
    int forward_inplace(std::vector<Mat>& blobs, const Option& opt) const override {
        if (blobs.size() != 2)
            return refuse("without a scale size (0) it takes two inputs, the file gives {}", blobs.size());
        return apply(blobs[0], blobs[1], opt);
    }

  private:
    int apply(Mat& m, const Mat& scale, const Option& opt) const {
        const Planes pl = planes_of(m);
        if (scale.empty() || static_cast<size_t>(scale.w) * scale.h * scale.c < static_cast<size_t>(pl.count))
            return refuse("{} scales for {} channels", scale.empty() ? 0 : scale.total(), pl.count);
        if (!bias_.empty() && bias_.w < pl.count) return refuse("{} biases for {} channels", bias_.w, pl.count);
        // factor q is the q-th value of the scale blob in plane order, read
        // in place: the blob may hold more values than one axis can
        const size_t plane = static_cast<size_t>(scale.w) * scale.h;
        const float* sv = static_cast<const float*>(scale.data);
        parallel_for(pl.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + pl.step * q;
            const float a = sv[q / plane * scale.cstep + q % plane];
            const float b = bias_.empty() ? 0.f : bias_[q];
            for (size_t i = 0; i < pl.size; i++) p[i] = p[i] * a + b;
        });
        return 0;
    }
    int size_ = 0;
    int bias_term_ = 0;
    Mat scale_, bias_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Scale)

}  // namespace ncnn
