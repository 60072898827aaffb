// Padding: borders added around the planes, and constant channels before
// and after.
#include <algorithm>
#include <cstring>

#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Padding : public Layer {
  public:
    Padding() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        top_ = pd.get(0, 0);
        bottom_ = pd.get(1, 0);
        left_ = pd.get(2, 0);
        right_ = pd.get(3, 0);
        type_ = pd.get(4, 0);
        value_ = pd.get(5, 0.f);
        per_channel_ = pd.get(6, 0);
        front_ = pd.get(7, 0);
        behind_ = pd.get(8, 0);
        if (type_ < 0 || type_ > 2) return -1;
        if (!params_within(*this, {top_, bottom_, left_, right_, front_, behind_}, 0, kMaxLayerExtent)) return -1;
        return params_within(*this, {per_channel_}, 0, static_cast<int>(kMaxBlobAxis)) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        if (per_channel_ == 0) return 0;
        values_ = mb.load(per_channel_, 1);
        return values_.empty() ? -1 : 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        const bool channels = front_ != 0 || behind_ != 0 || !values_.empty();
        if (channels && (b.dims != 3 || type_ != 0)) return -1;
        const int64_t w = static_cast<int64_t>(b.w) + left_ + right_;
        const int64_t h = b.dims == 1 ? 1 : static_cast<int64_t>(b.h) + top_ + bottom_;
        const int64_t c = static_cast<int64_t>(b.c) + front_ + behind_;
        return shape_header(tops[0], b.dims, w, h, c) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        if (front_ == 0 && behind_ == 0 && values_.empty()) {
            copy_make_border(b, t, top_, bottom_, left_, right_, type_, value_, opt);
            return t.empty() ? -100 : 0;
        }
        if (b.dims != 3 || type_ != 0) return -1;
        // parameters and blob axes are bounded: these sums fit in int
        const int outc = b.c + front_ + behind_;
        const int outw = b.w + left_ + right_, outh = b.h + top_ + bottom_;
        t.create(outw, outh, outc);
        if (t.empty()) return -100;
        for (int q = 0; q < outc; q++) {
            const float v = values_.empty() ? value_ : values_[std::min(q, values_.w - 1)];
            Mat out = t.channel(q);
            const int sq = q - front_;
            if (sq < 0 || sq >= b.c) {
                out.fill(v);
                continue;
            }
            Mat padded;
            Option one = opt;
            one.num_threads = 1;
            copy_make_border(b.channel(sq), padded, top_, bottom_, left_, right_, BORDER_CONSTANT, v, one);
            if (padded.empty()) return -100;
            std::memcpy(out.data, padded.data, static_cast<size_t>(outw) * outh * sizeof(float));
        }
        return 0;
    }

  private:
    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0, type_ = 0, per_channel_ = 0, front_ = 0, behind_ = 0;
    float value_ = 0.f;
    Mat values_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Padding)

}  // namespace ncnn
