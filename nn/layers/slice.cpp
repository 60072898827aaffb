// Slice: one blob cut along one axis (1) into parts of the given sizes
// (0; -233 shares what remains evenly).
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Slice : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        slices_ = pd.get(0, Mat());
        axis_ = pd.get(1, 0);
        return slices_.empty() ? -1 : 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.size() != 1 || static_cast<int>(tops.size()) != slices_.w) return -1;
        const Mat& b = bottoms[0];
        const int axis = positive_axis(axis_, b.dims);
        if (axis < 0 || axis >= b.dims) return -1;
        const int a = axis + 3 - b.dims;
        int s[3];
        shape3(b, s);
        int offset = 0;
        for (size_t i = 0; i < tops.size(); i++) {
            int n = static_cast<int>(slices_[i]);
            if (n == -233) n = (s[a] - offset) / static_cast<int>(tops.size() - i);
            if (n <= 0 || offset + n > s[a]) return -1;
            int o[3] = {s[0], s[1], s[2]};
            o[a] = n;
            Mat t = make_like_dims(b.dims, o[2], o[1], o[0]);
            if (t.empty()) return -100;
            int at[3] = {0, 0, 0};
            at[a] = offset;
            copy_box(b, at[0], at[1], at[2], o[0], o[1], o[2], t, 0, 0, 0, opt);
            tops[i] = t;
            offset += n;
        }
        return 0;
    }

  private:
    Mat slices_;
    int axis_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Slice)

}  // namespace ncnn
