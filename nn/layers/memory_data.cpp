// MemoryData: a constant blob stored with the weights.
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class MemoryData : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        w_ = pd.get(0, 0);
        h_ = pd.get(1, 0);
        c_ = pd.get(2, 0);
        // The width must be at least 1, while the height and channel count may be 0; any value out
        // of range makes loading fail with -1.
        return params_within({{0, w_}}, 1, INT_MAX) && params_within({{1, h_}, {2, c_}}, 0, INT_MAX) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        // The first nonzero of c and h picks the shape. c > 0 gives a w x h x c blob, h > 0 gives
        // w x h, and otherwise it is w values. For example, w=4, h=0, c=0 loads 4 floats.
        if (c_ > 0)
            data_ = mb.load(w_, h_, c_, 1);
        else if (h_ > 0)
            data_ = mb.load(w_, h_, 1);
        else
            data_ = mb.load(w_, 1);
        return data_.empty() ? -1 : 0;
    }
    int forward_shape(const std::vector<Mat>&, std::vector<Mat>& tops) const override {
        if (tops.size() != 1 || data_.empty()) return -1;
        // The output shape is the stored blob's own, and the bottoms are never read.
        return shape_header(tops[0], data_.dims, data_.w, data_.h, data_.c) ? 0 : -1;
    }
    int forward(const std::vector<Mat>&, std::vector<Mat>& tops, const Option&) const override {
        if (tops.size() != 1) return -1;
        tops[0] = data_.clone();
        // An empty copy reports -100.
        return tops[0].empty() ? -100 : 0;
    }

  private:
    int w_ = 0, h_ = 0, c_ = 0;
    Mat data_;
};

}  // namespace

NCNN_DEFINE_CREATOR(MemoryData)

}  // namespace ncnn
