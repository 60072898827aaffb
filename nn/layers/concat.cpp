// Concat: blobs joined along one axis (0).
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Concat : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        axis_ = pd.get(0, 0);
        return 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.empty() || tops.size() != 1) return -1;
        const int dims = bottoms[0].dims;
        const int axis = positive_axis(axis_, dims);
        if (axis < 0 || axis >= dims) return -1;
        const int a = axis + 3 - dims;  // axis in (c, h, w) order
        int out[3];
        shape3(bottoms[0], out);
        out[a] = 0;
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            if (b.dims != dims) return -1;
            for (int k = 0; k < 3; k++)
                if (k != a && s[k] != out[k]) return -1;
            out[a] += s[a];
        }
        Mat top = make_like_dims(dims, out[2], out[1], out[0]);
        if (top.empty()) return -100;
        int offset = 0;
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            int at[3] = {0, 0, 0};
            at[a] = offset;
            copy_box(b, 0, 0, 0, s[0], s[1], s[2], top, at[0], at[1], at[2], opt);
            offset += s[a];
        }
        tops[0] = top;
        return 0;
    }

  private:
    int axis_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Concat)

}  // namespace ncnn
