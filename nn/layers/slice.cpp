// Slice: one blob cut along one axis (1) into parts of the given sizes
// (0; -233 shares what remains evenly), or at the given indices (2): part
// i ends at index i (negative: counted from the end of the axis), the last
// part at the end of the axis. The indices, when given, decide.
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Slice : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        slices_ = pd.get(0, Mat());
        axis_ = pd.get(1, 0);
        indices_ = pd.get(2, Mat());
        return slices_.empty() && indices_.empty() ? refuse("neither sizes (0) nor indices (2) to cut at") : 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        std::vector<int> sizes;
        int a = 0;
        if (part_sizes(bottoms, tops.size(), sizes, a) != 0) return -1;
        const Mat& b = bottoms[0];
        int s[3];
        shape3(b, s);
        int offset = 0;
        for (size_t i = 0; i < tops.size(); i++) {
            const int n = sizes[i];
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

    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        std::vector<int> sizes;
        int a = 0;
        if (part_sizes(bottoms, tops.size(), sizes, a) != 0) return -1;
        const Mat& b = bottoms[0];
        for (size_t i = 0; i < tops.size(); i++) {
            int s[3];
            shape3(b, s);
            s[a] = sizes[i];
            if (!shape_header(tops[i], b.dims, s[2], s[1], s[0])) return -1;
        }
        return 0;
    }

  private:
    // Size of each part along the cut axis a (in (c, h, w) order); non-zero
    // when the parts do not fit the blob.
    int part_sizes(const std::vector<Mat>& bottoms, size_t parts, std::vector<int>& sizes, int& a) const {
        if (bottoms.size() != 1) return -1;
        const bool by_index = !indices_.empty();
        // the indices end every part but the last
        if (by_index ? static_cast<size_t>(indices_.w) + 1 < parts : static_cast<int>(parts) != slices_.w)
            return refuse("{} {} for {} outputs", by_index ? indices_.w : slices_.w,
                          by_index ? "indices (2)" : "sizes (0)", parts);
        const Mat& b = bottoms[0];
        const int axis = positive_axis(axis_, b.dims);
        if (axis < 0 || axis >= b.dims) return refuse("axis (1) {} is not an axis of a {}-D blob", axis_, b.dims);
        a = axis + 3 - b.dims;
        int s[3];
        shape3(b, s);
        int offset = 0;
        for (size_t i = 0; i < parts; i++) {
            int n;
            if (!by_index) {
                n = float_to_int(slices_[i]);
                if (n == -233) n = (s[a] - offset) / static_cast<int>(parts - i);
            } else if (i + 1 == parts) {
                n = s[a] - offset;
            } else {
                const int index = float_to_int(indices_[i]);
                n = (index < 0 ? index + s[a] : index) - offset;
            }
            // parts that overlap, run past the axis or are empty have no
            // values the format defines
            if (n <= 0 || n > s[a] - offset)
                return refuse("output {} would span {} values from {} of an axis of {}", i, n, offset, s[a]);
            sizes.push_back(n);
            offset += n;
        }
        return 0;
    }

    Mat slices_;
    Mat indices_;
    int axis_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Slice)

}  // namespace ncnn
