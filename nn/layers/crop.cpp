// Crop: a box of a blob, given by offsets and sizes, by per-axis start and
// end lists, by the size of a second input blob, or (a w offset of -233
// beside a second input) by that blob's values.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// shape3 in channels, whatever the packing
void plain_shape3(const Mat& m, int s[3]) {
    shape3(m, s);
    if (m.dims == 3) s[0] *= m.elempack;
}

// Value i of m in plane order (channel, row, column), whatever the packing.
float plain_value(const Mat& m, size_t i) {
    const size_t plane = static_cast<size_t>(m.w) * m.h, q = i / plane, p = m.elempack;
    return static_cast<const float*>(m.data)[m.cstep * (q / p) + i % plane * p + q % p];
}

// The 32-bit integer a float's bits hold.
int64_t int_bits(float v) {
    int32_t i;
    std::memcpy(&i, &v, sizeof i);
    return i;
}

class Crop : public Layer {
  public:
    Crop() {
        // a box of whole packs is copied as it lies; any other is cut from
        // the plain blob
        support_packing = true;
        keeps_packing = true;
    }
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
        if (starts_.w != ends_.w) return refuse("{} starts (9) but {} ends (10)", starts_.w, ends_.w);
        if (!axes_.empty() && axes_.w != starts_.w) return refuse("{} axes (11) for {} starts (9)", axes_.w, starts_.w);
        // offsets: -233 in the w offset reads the box from the reference
        // blob's values, in the h or c offset centres that axis on the
        // reference blob; one past the largest blob axis could never leave
        // a value; sizes of 0 or less are unset
        const int most = static_cast<int>(kMaxBlobAxis);
        for (const Param p : {Param{0, off_[2]}, Param{1, off_[1]}, Param{2, off_[0]}})
            if (p.value != -233 && !params_within({p}, 0, most)) return -1;
        if (!params_within({{6, off2_[2]}, {7, off2_[1]}, {8, off2_[0]}}, 0, most)) return -1;
        return params_within({{3, size_[2]}, {4, size_[1]}, {5, size_[0]}}, INT_MIN, static_cast<int>(kMaxBlobAxis))
                   ? 0
                   : -1;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        int64_t at[3], n[3];
        // a box read from a blob's values is known when it runs
        if (box_from_values(bottoms)) return -1;
        if (tops.size() != 1 || crop_box(bottoms, at, n) != 0) return -1;
        return shape_header(tops[0], bottoms[0].dims, n[2], n[1], n[0]) ? 0 : -1;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        int64_t at[3], n[3];
        if (tops.size() != 1 || crop_box(bottoms, at, n) != 0) return -1;
        const Mat& b = bottoms[0];
        if (b.elempack != 1) {
            const int p = b.elempack;
            if (at[0] % p == 0 && n[0] % p == 0) return crop_packed(b, at, n, tops[0], opt);
            Mat plain;
            convert_packing(b, plain, 1, opt);
            if (plain.elempack != 1) return -100;
            std::vector<Mat> plain_bottoms = bottoms;
            plain_bottoms[0] = plain;
            return forward(plain_bottoms, tops, opt);
        }
        Mat t = make_like_dims(b.dims, static_cast<int>(n[2]), static_cast<int>(n[1]), static_cast<int>(n[0]));
        if (t.empty()) return -100;
        copy_box(b, static_cast<int>(at[0]), static_cast<int>(at[1]), static_cast<int>(at[2]), static_cast<int>(n[0]),
                 static_cast<int>(n[1]), static_cast<int>(n[2]), t, 0, 0, 0, opt);
        tops[0] = t;
        return 0;
    }

  private:
    bool box_from_values(const std::vector<Mat>& bottoms) const { return bottoms.size() == 2 && off_[2] == -233; }

    // The box to keep: start and size per axis (c, h, w), in 64 bits (the
    // parameters are file contents); non-zero when it does not fit.
    int crop_box(const std::vector<Mat>& bottoms, int64_t at[3], int64_t n[3]) const {
        if (bottoms.empty() || bottoms.size() > 2) return -1;
        const Mat& b = bottoms[0];
        int s[3];
        plain_shape3(b, s);
        if (box_from_values(bottoms)) {
            // The reference's values, in plane order, read as the 32-bit
            // integers their bits hold (a blob of the network's own data,
            // as the format's other readers take it): the w, h and c
            // offsets, then the w, h and c sizes; a 1-D input reads the w
            // ones alone, a 2-D one the w and h ones.
            const Mat& ref = bottoms[1];
            int r[3];
            plain_shape3(ref, r);
            const int64_t held = static_cast<int64_t>(r[0]) * r[1] * r[2];
            const int need = b.dims == 1 ? 4 : b.dims == 2 ? 5 : 6;
            if (held < need)
                return refuse(
                    "with a w offset of -233 (0) the box is read from the second input's values (the w, h, c offsets "
                    "and sizes), {} of them for a {}-D input; that input holds {}",
                    need, b.dims, held);
            for (int k = 0; k < 3; k++) at[k] = 0, n[k] = s[k];
            for (int k = 3 - std::min(b.dims, 3); k < 3; k++) {
                at[k] = int_bits(plain_value(ref, 2 - k));
                n[k] = int_bits(plain_value(ref, 5 - k));
            }
        } else if (bottoms.size() == 2) {
            // crop to the size of the reference blob
            const Mat& ref = bottoms[1];
            int r[3];
            plain_shape3(ref, r);
            for (int k = 0; k < 3; k++) {
                const bool axis_used = 3 - k <= b.dims && (3 - k <= ref.dims);
                n[k] = axis_used ? r[k] : s[k];
                at[k] = axis_used ? (off_[k] == -233 ? (s[k] - r[k]) / 2 : off_[k]) : 0;
            }
        } else if (!starts_.empty()) {
            for (int k = 0; k < 3; k++) at[k] = 0, n[k] = s[k];
            for (int i = 0; i < starts_.w; i++) {
                const int axis = positive_axis(axes_.empty() ? i : float_to_int(axes_[i]), b.dims);
                if (axis < 0 || axis >= b.dims)
                    return refuse("axis {} (11) is not an axis of a {}-D blob", float_to_int(axes_[i]), b.dims);
                const int k = axis + 3 - b.dims;
                int64_t start = float_to_int(starts_[i]);
                int64_t end = float_to_int(ends_[i]);
                if (start == -233) start = 0;
                if (end == -233) end = s[k];
                // an end of 0 or less counts back from the axis' end
                if (start < 0) start += s[k];
                if (end <= 0) end += s[k];
                start = std::min<int64_t>(std::max<int64_t>(start, 0), s[k]);
                end = std::min<int64_t>(std::max<int64_t>(end, 0), s[k]);
                at[k] = start;
                n[k] = end - start;
            }
        } else {
            for (int k = 0; k < 3; k++) {
                const bool axis_used = 3 - k <= b.dims;
                at[k] = axis_used ? off_[k] : 0;
                n[k] = axis_used ? static_cast<int64_t>(s[k]) - off_[k] - off2_[k] : s[k];
                if (axis_used && size_[k] > 0) n[k] = std::min<int64_t>(n[k], size_[k]);
            }
        }
        for (int k = 0; k < 3; k++)
            if (at[k] < 0 || n[k] <= 0 || at[k] + n[k] > s[k])
                return refuse("the box to keep, {} values from {} along an axis of {}, is not inside it", n[k], at[k],
                              s[k]);
        return 0;
    }
    // The box (in channels) of a packed blob, its channel bounds on whole
    // packs.
    static int crop_packed(const Mat& b, const int64_t at[3], const int64_t n[3], Mat& top, const Option& opt) {
        const int p = b.elempack;
        const int nc = static_cast<int>(n[0] / p), nh = static_cast<int>(n[1]), nw = static_cast<int>(n[2]);
        Mat t;
        t.create(nw, nh, nc, b.elemsize, p);
        if (t.empty()) return -100;
        const size_t row = static_cast<size_t>(nw) * p;
        parallel_for(nc, opt.num_threads, t.total(), [&](int q, int) {
            const float* src = static_cast<const float*>(b.data) + b.cstep * (at[0] / p + q);
            float* dst = static_cast<float*>(t.data) + t.cstep * q;
            for (int y = 0; y < nh; y++)
                std::memcpy(dst + y * row, src + ((at[1] + y) * b.w + at[2]) * p, row * sizeof(float));
        });
        top = t;
        return 0;
    }

    int off_[3] = {0, 0, 0}, size_[3] = {0, 0, 0}, off2_[3] = {0, 0, 0};
    Mat starts_, ends_, axes_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Crop)

}  // namespace ncnn
