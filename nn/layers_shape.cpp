// Layers that move values without arithmetic: graph plumbing, cropping,
// reshaping, padding and channel reordering.
#include <cstring>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Passes its blob through untouched: forward_inplace returns 0 without reading or changing the
// Mat.
class Input : public Layer {
  public:
    // These flags declare that the layer takes a single blob and may work in place, so
    // forward_inplace is the entry point used.
    Input() {
        one_blob_only = true;
        support_inplace = true;
    }
    int forward_inplace(Mat&, const Option&) const override { return 0; }
};

// Fans one input out to any number of outputs by assigning the single bottom to every top; with
// zero tops it does nothing and still returns 0.
class Split : public Layer {
  public:
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
        // More than one bottom, or none, is rejected with -1.
        if (bottoms.size() != 1) return -1;
        for (Mat& t : tops) t = bottoms[0];
        return 0;
    }
};

// Axis of a blob in (c, h, w) order counted from the blob's own rank:
// 0 is the outermost dimension.
int positive_axis(int axis, int dims) { return axis < 0 ? axis + dims : axis; }

// Size of each axis of a blob, outermost first, padded to three axes.
void shape3(const Mat& m, int s[3]) {
    // Missing outer axes read as 1, so a 2-D blob with w=4, h=5 gives {1, 5, 4}.
    s[0] = m.dims == 3 ? m.c : 1;
    s[1] = m.dims >= 2 ? m.h : 1;
    s[2] = m.w;
}

// Rebuilds a blob of the given rank from (w, h, c); any rank other than 1 or 2 yields a three-axis
// blob.
Mat make_like_dims(int dims, int w, int h, int c) {
    if (dims == 1) return Mat(w);
    if (dims == 2) return Mat(w, h);
    return Mat(w, h, c);
}

// Copies the box [c0, c0+nc) x [y0, y0+nh) x [x0, x0+nw) of src into dst at
// (dc, dy, dx).
void copy_box(const Mat& src, int c0, int y0, int x0, int nc, int nh, int nw, Mat& dst, int dc, int dy, int dx,
              const Option& opt) {
    // One parallel task per channel, with nc*nh*nw as the work estimate; each row is a memcpy of
    // nw floats. Rows are strided by w and channels by cstep. No bounds are checked here, so
    // callers must make sure the box fits inside both blobs.
    parallel_for(nc, opt.num_threads, static_cast<size_t>(nc) * nh * nw, [&](int q, int) {
        const float* s = static_cast<const float*>(src.data) + src.cstep * (c0 + q);
        float* d = static_cast<float*>(dst.data) + dst.cstep * (dc + q);
        for (int y = 0; y < nh; y++)
            std::memcpy(d + static_cast<size_t>(dy + y) * dst.w + dx, s + static_cast<size_t>(y0 + y) * src.w + x0,
                        nw * sizeof(float));
    });
}

class Concat : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        // Param 0 is the axis in the blob's own rank; negative values count back from the last
        // axis.
        axis_ = pd.get(0, 0);
        return 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.empty() || tops.size() != 1) return -1;
        const int dims = bottoms[0].dims;
        const int axis = positive_axis(axis_, dims);
        if (axis < 0 || axis >= dims) return -1;
        // Maps the axis into shape3's padded order, e.g. dims=2 with axis -1: positive axis 1, a =
        // 1+3-2 = 2, the w slot.
        const int a = axis + 3 - dims;  // axis in (c, h, w) order
        int out[3];
        shape3(bottoms[0], out);
        // The concat axis starts at zero and accumulates each input's extent in the loop below.
        out[a] = 0;
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            // Every input must share the first blob's rank and all sizes except the concat axis,
            // otherwise -1.
            if (b.dims != dims) return -1;
            for (int k = 0; k < 3; k++)
                if (k != a && s[k] != out[k]) return -1;
            out[a] += s[a];
        }
        Mat top = make_like_dims(dims, out[2], out[1], out[0]);
        // -100 marks an allocation failure, kept apart from -1 for shape errors.
        if (top.empty()) return -100;
        int offset = 0;
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            int at[3] = {0, 0, 0};
            at[a] = offset;
            // Each input lands at the running offset along the axis: widths 3 and 5 concatenated
            // on w go to x=0 and x=3 of an 8-wide output.
            copy_box(b, 0, 0, 0, s[0], s[1], s[2], top, at[0], at[1], at[2], opt);
            offset += s[a];
        }
        tops[0] = top;
        return 0;
    }

  private:
    int axis_ = 0;
};

class Slice : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        slices_ = pd.get(0, Mat());
        axis_ = pd.get(1, 0);
        // The slice list is required; its width fixes how many outputs forward must be given.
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
            // -233 splits what remains evenly among the outputs left: with 10 along the axis and
            // three -233 entries the sizes are 10/3=3, 7/2=3, 4/1=4.
            if (n == -233) n = (s[a] - offset) / static_cast<int>(tops.size() - i);
            // Each slice must be positive and fit; the slices need not cover the whole axis, and
            // anything after the last one is dropped.
            if (n <= 0 || offset + n > s[a]) return -1;
            int o[3] = {s[0], s[1], s[2]};
            o[a] = n;
            Mat t = make_like_dims(b.dims, o[2], o[1], o[0]);
            if (t.empty()) return -100;
            int at[3] = {0, 0, 0};
            at[a] = offset;
            // The source box begins at the running offset along the axis; all other axes are
            // copied whole.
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

class Crop : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        // Params come in (w, h, c) order but are stored reversed so index k matches shape3's (c,
        // h, w) layout.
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
        // Starts and ends must pair up; axes is optional, but if given it needs one entry per
        // start.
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
                // An axis takes part only if both blobs have it: k=0 (c) needs rank 3, k=1 (h)
                // rank 2 or more, and w is always used.
                const bool axis_used = 3 - k <= b.dims && (3 - k <= ref.dims);
                n[k] = axis_used ? r[k] : s[k];
                // -233 centres the crop: input 10 and reference 6 give offset (10-6)/2 = 2.
                at[k] = axis_used ? (off_[k] == -233 ? (s[k] - r[k]) / 2 : off_[k]) : 0;
            }
        } else if (!starts_.empty()) {
            for (int k = 0; k < 3; k++) at[k] = 0, n[k] = s[k];
            for (int i = 0; i < starts_.w; i++) {
                // Without an axes list, the i-th start/end pair applies to axis i.
                const int axis = positive_axis(axes_.empty() ? i : static_cast<int>(axes_[i]), b.dims);
                if (axis < 0 || axis >= b.dims) return -1;
                const int k = axis + 3 - b.dims;
                int start = static_cast<int>(starts_[i]);
                int end = static_cast<int>(ends_[i]);
                // -233 means open-ended, and negatives count from the end before both are clamped
                // to [0, size]; size 10 with start -3 and end -233 gives start 7, n 3.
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
                // off2 trims from the far end, so size 10, offset 2 and off2 3 give n=5; a
                // positive size_ can only shrink that further.
                n[k] = axis_used ? s[k] - off_[k] - off2_[k] : s[k];
                if (axis_used && size_[k] > 0) n[k] = std::min(n[k], size_[k]);
            }
        }
        // Shared final check for all three modes, catching empty or inverted ranges and boxes
        // running past the input.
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

class Reshape : public Layer {
  public:
    Reshape() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        // -233 marks an axis as unset; the rank comes from the outermost axis given, so setting c_
        // gives ndim_ 3.
        w_ = pd.get(0, -233);
        h_ = pd.get(1, -233);
        c_ = pd.get(2, -233);
        const int permute = pd.get(3, 0);
        ndim_ = c_ != -233 ? 3 : h_ != -233 ? 2 : 1;
        // Any nonzero param 3 makes loading fail.
        return permute == 0 ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option&) const override {
        const long long total = static_cast<long long>(b.w) * b.h * b.c;
        int s[3];
        shape3(b, s);
        // Target sizes in (c, h, w) order; only the last ndim_ entries are used.
        long long o[3] = {c_, h_, w_};
        // 0 keeps the input's size of that axis, -1 takes what remains
        const int first = 3 - ndim_;
        int infer = -1;
        long long known = 1;
        for (int k = first; k < 3; k++) {
            // 0 is swapped for the input's own size before the -1 test, so a copied axis never
            // counts as the one to infer.
            if (o[k] == 0) o[k] = s[k];
            if (o[k] == -1) {
                if (infer >= 0) return -1;
                infer = k;
            } else if (o[k] <= 0) {
                return -1;
            } else {
                known *= o[k];
            }
        }
        if (infer >= 0) {
            // The inferred axis takes total/known: total 24 with h=4 and w=-1 gives w=6; a total
            // that does not divide gives -1.
            if (known == 0 || total % known != 0) return -1;
            o[infer] = total / known;
        }
        if (ndim_ == 1)
            t = b.reshape(static_cast<int>(o[2]));
        else if (ndim_ == 2)
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]));
        else
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]), static_cast<int>(o[0]));
        // An empty reshape result is reported as -1 here, unlike Flatten's -100.
        return t.empty() ? -1 : 0;
    }

  private:
    int w_ = -233, h_ = -233, c_ = -233, ndim_ = 1;
};

class Flatten : public Layer {
  public:
    Flatten() { one_blob_only = true; }
    int forward(const Mat& b, Mat& t, const Option&) const override {
        // Collapses all w*h*c elements into a single axis.
        t = b.reshape(b.w * b.h * b.c);
        return t.empty() ? -100 : 0;
    }
};

// Output axes (w, h, c) taken from input axes named 0 = w, 1 = h, 2 = c.
class Permute : public Layer {
  public:
    Permute() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        order_ = pd.get(0, 0);
        // Only the six orders in kOrders are accepted.
        return order_ >= 0 && order_ <= 5 ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        // Each row gives, for output w, h and c, the input axis that feeds it; row 3 {2,0,1} turns
        // w=4, h=5, c=6 into w=6, h=4, c=5.
        static const int kOrders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
        // One-axis blobs and the identity order pass through unchanged.
        if (b.dims == 1 || order_ == 0) {
            t = b;
            return 0;
        }
        if (b.dims == 2) {
            // Two-axis blobs support only order 1, a plain transpose.
            if (order_ != 1) return -1;
            t.create(b.h, b.w);
            if (t.empty()) return -100;
            for (int y = 0; y < b.h; y++)
                for (int x = 0; x < b.w; x++) t.row(x)[y] = b.row(y)[x];
            return 0;
        }
        const int* ord = kOrders[order_];
        const int in_size[3] = {b.w, b.h, b.c};
        t.create(in_size[ord[0]], in_size[ord[1]], in_size[ord[2]]);
        if (t.empty()) return -100;
        parallel_for(t.c, opt.num_threads, t.total(), [&](int q, int) {
            float* out = t.channel(q);
            int idx[3];
            // idx is indexed by input axis: each output coordinate is written into the slot of the
            // input axis it came from, so idx ends up holding the input's (w, h, c) position.
            idx[ord[2]] = q;
            for (int y = 0; y < t.h; y++) {
                idx[ord[1]] = y;
                for (int x = 0; x < t.w; x++) {
                    idx[ord[0]] = x;
                    // Source element is read with channel stride cstep and row stride w.
                    out[static_cast<size_t>(y) * t.w + x] = static_cast<const float*>(
                        b.data)[b.cstep * idx[2] + static_cast<size_t>(idx[1]) * b.w + idx[0]];
                }
            }
        });
        return 0;
    }

  private:
    int order_ = 0;
};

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
        // Negative padding, a type outside 0..2, or a negative per-channel count fails the load.
        if (top_ < 0 || bottom_ < 0 || left_ < 0 || right_ < 0 || front_ < 0 || behind_ < 0 || type_ < 0 || type_ > 2 ||
            per_channel_ < 0)
            return -1;
        return 0;
    }
    int load_model(const ModelBin& mb) override {
        // per_channel_ is how many fill values to read from the model; zero means value_ alone is
        // used.
        if (per_channel_ == 0) return 0;
        values_ = mb.load(per_channel_, 1);
        return values_.empty() ? -1 : 0;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        // Plain spatial padding is left to copy_make_border, which honours type_ and value_.
        if (front_ == 0 && behind_ == 0 && values_.empty()) {
            copy_make_border(b, t, top_, bottom_, left_, right_, type_, value_, opt);
            return t.empty() ? -100 : 0;
        }
        // Padding on the channel axis or per-channel values need a three-axis blob and constant
        // padding (type 0).
        if (b.dims != 3 || type_ != 0) return -1;
        const int outc = b.c + front_ + behind_;
        const int outw = b.w + left_ + right_, outh = b.h + top_ + bottom_;
        t.create(outw, outh, outc);
        if (t.empty()) return -100;
        for (int q = 0; q < outc; q++) {
            // Channels past the end of the value list reuse its last entry: with 3 values, channel
            // 5 takes values_[2].
            const float v = values_.empty() ? value_ : values_[std::min(q, values_.w - 1)];
            Mat out = t.channel(q);
            const int sq = q - front_;
            // Channels added by front_ or behind_ have no source plane and are filled entirely
            // with v.
            if (sq < 0 || sq >= b.c) {
                out.fill(v);
                continue;
            }
            Mat padded;
            Option one = opt;
            // The per-channel call runs on one thread; this loop itself is serial.
            one.num_threads = 1;
            copy_make_border(b.channel(sq), padded, top_, bottom_, left_, right_, BORDER_CONSTANT, v, one);
            if (padded.empty()) return -100;
            // The padded plane is copied into the output channel as outw*outh contiguous floats.
            std::memcpy(out.data, padded.data, static_cast<size_t>(outw) * outh * sizeof(float));
        }
        return 0;
    }

  private:
    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0, type_ = 0, per_channel_ = 0, front_ = 0, behind_ = 0;
    float value_ = 0.f;
    Mat values_;
};

class ShuffleChannel : public Layer {
  public:
    ShuffleChannel() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        group_ = pd.get(0, 1);
        reverse_ = pd.get(1, 0);
        return group_ > 0 ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        // The channel count must be divisible by group_.
        if (b.dims != 3 || b.c % group_ != 0) return -1;
        // reverse swaps the roles, using c/group_ groups instead of group_.
        const int groups = reverse_ ? b.c / group_ : group_;
        const int per_group = b.c / groups;
        t.create(b.w, b.h, b.c);
        if (t.empty()) return -100;
        const size_t plane = static_cast<size_t>(b.w) * b.h * sizeof(float);
        parallel_for(b.c, opt.num_threads, t.total(), [&](int src, int) {
            // Channel c=6 with 2 groups of 3 maps src 0..5 to 0,2,4,1,3,5; reverse uses 3 groups
            // of 2, mapping src 2 back to 1, so it undoes the forward shuffle. Each destination is
            // written once, so tasks never overlap.
            const int dst = (src % per_group) * groups + src / per_group;
            std::memcpy(t.channel(dst).data, b.channel(src).data, plane);
        });
        return 0;
    }

  private:
    int group_ = 1, reverse_ = 0;
};

class MemoryData : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        w_ = pd.get(0, 0);
        h_ = pd.get(1, 0);
        c_ = pd.get(2, 0);
        // Width must be positive; h and c may be 0, and the highest nonzero one fixes the blob's
        // rank in load_model.
        return w_ > 0 && h_ >= 0 && c_ >= 0 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        if (c_ > 0)
            data_ = mb.load(w_, h_, c_, 1);
        else if (h_ > 0)
            data_ = mb.load(w_, h_, 1);
        else
            data_ = mb.load(w_, 1);
        return data_.empty() ? -1 : 0;
    }
    // Bottoms are ignored; the output is the blob loaded from the model.
    int forward(const std::vector<Mat>&, std::vector<Mat>& tops, const Option&) const override {
        if (tops.size() != 1) return -1;
        // Each call hands out a clone of data_ rather than data_ itself.
        tops[0] = data_.clone();
        return tops[0].empty() ? -100 : 0;
    }

  private:
    int w_ = 0, h_ = 0, c_ = 0;
    Mat data_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Input)
NCNN_DEFINE_CREATOR(Split)
NCNN_DEFINE_CREATOR(Concat)
NCNN_DEFINE_CREATOR(Slice)
NCNN_DEFINE_CREATOR(Crop)
NCNN_DEFINE_CREATOR(Reshape)
NCNN_DEFINE_CREATOR(Flatten)
NCNN_DEFINE_CREATOR(Permute)
NCNN_DEFINE_CREATOR(Padding)
NCNN_DEFINE_CREATOR(ShuffleChannel)
NCNN_DEFINE_CREATOR(MemoryData)

}  // namespace ncnn
