// Crop: a box of a blob, given by offsets and sizes, by per-axis start and
// end lists, or by the size of a second input blob.
#include <algorithm>

#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Crop : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        off_[2] = pd.get(0, 0);
        off_[1] = pd.get(1, 0);
        off_[0] = pd.get(2, 0);
        size_[2] = pd.get(3, 0);
        size_[1] = pd.get(4, 0);
        size_[0] = pd.get(5, 0);
        off2_[2] = pd.get(6, 0);
        off2_[1] = pd.get(7, 0);
        off2_[0] = pd.get(8, 0);
        starts_ = pd.get(9, Mat());
        ends_ = pd.get(10, Mat());
        axes_ = pd.get(11, Mat());
        if (starts_.w != ends_.w) return -1;
        if (!axes_.empty() && axes_.w != starts_.w) return -1;
        return 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.empty() || bottoms.size() > 2 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        int s[3];
        shape3(b, s);
        int at[3], n[3];
        if (bottoms.size() == 2) {
            // crop to the size of the reference blob
            const Mat& ref = bottoms[1];
            int r[3];
            shape3(ref, r);
            for (int k = 0; k < 3; k++) {
                const bool axis_used = 3 - k <= b.dims && (3 - k <= ref.dims);
                n[k] = axis_used ? r[k] : s[k];
                at[k] = axis_used ? (off_[k] == -233 ? (s[k] - r[k]) / 2 : off_[k]) : 0;
            }
        } else if (!starts_.empty()) {
            for (int k = 0; k < 3; k++) at[k] = 0, n[k] = s[k];
            for (int i = 0; i < starts_.w; i++) {
                const int axis = positive_axis(axes_.empty() ? i : static_cast<int>(axes_[i]), b.dims);
                if (axis < 0 || axis >= b.dims) return -1;
                const int k = axis + 3 - b.dims;
                int start = static_cast<int>(starts_[i]);
                int end = static_cast<int>(ends_[i]);
                if (start == -233) start = 0;
                if (end == -233) end = s[k];
                if (start < 0) start += s[k];
                if (end < 0) end += s[k];
                start = std::min(std::max(start, 0), s[k]);
                end = std::min(std::max(end, 0), s[k]);
                at[k] = start;
                n[k] = end - start;
            }
        } else {
            for (int k = 0; k < 3; k++) {
                const bool axis_used = 3 - k <= b.dims;
                at[k] = axis_used ? off_[k] : 0;
                n[k] = axis_used ? s[k] - off_[k] - off2_[k] : s[k];
                if (axis_used && size_[k] > 0) n[k] = std::min(n[k], size_[k]);
            }
        }
        for (int k = 0; k < 3; k++)
            if (at[k] < 0 || n[k] <= 0 || at[k] + n[k] > s[k]) return -1;
        Mat t = make_like_dims(b.dims, n[2], n[1], n[0]);
        if (t.empty()) return -100;
        copy_box(b, at[0], at[1], at[2], n[0], n[1], n[2], t, 0, 0, 0, opt);
        tops[0] = t;
        return 0;
    }

  private:
    int off_[3] = {0, 0, 0}, size_[3] = {0, 0, 0}, off2_[3] = {0, 0, 0};
    Mat starts_, ends_, axes_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Crop)

}  // namespace ncnn
