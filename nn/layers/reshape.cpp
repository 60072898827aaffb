// Reshape: the same values under another shape (0 keeps an axis, -1 infers
// it); with permute (3) the values are read and written channel last, as
// the older converters that wrote the flag meant it.
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Reshape : public Layer {
  public:
    Reshape() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        w_ = pd.get(0, -233);
        h_ = pd.get(1, -233);
        c_ = pd.get(2, -233);
        permute_ = pd.get(3, 0) != 0;
        ndim_ = c_ != -233 ? 3 : h_ != -233 ? 2 : 1;
        // Older converters wrote 3=1 for a model whose values are read and
        // written channel last, and gave the sizes in that order; later
        // readers of the format ignore the flag, which breaks those files,
        // so it keeps its meaning here. Without it a packed blob is taken
        // apart in the one copy (or none) the reshape makes.
        support_packing = keeps_packing = !permute_;
        // each size is a blob axis, 0 (keep), -1 (infer) or -233 (absent)
        for (const int v : {w_, h_, c_})
            if (v != -233 && !params_within(*this, {v}, -1, static_cast<int>(kMaxBlobAxis))) return -1;
        return 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        int64_t o[3];
        if (bottoms.size() != 1 || tops.size() != 1 || out_shape(bottoms[0], o) != 0) return -1;
        return shape_header(tops[0], ndim_, o[2], o[1], o[0]) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        int64_t o[3];
        if (out_shape(b, o) != 0) return -1;
        if (permute_ && (b.dims > 1 || ndim_ > 1)) return forward_channel_last(b, o, t, opt);
        if (ndim_ == 1)
            t = b.reshape(static_cast<int>(o[2]));
        else if (ndim_ == 2)
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]));
        else
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]), static_cast<int>(o[0]));
        return t.empty() ? -1 : 0;
    }

  private:
    // The output's sizes (c, h, w) for input b; non-zero when they do not
    // fit its values or the blob limits.
    int out_shape(const Mat& b, int64_t o[3]) const {
        int s[3];
        shape3(b, s);
        if (b.dims == 3) s[0] *= b.elempack;
        const int64_t total = static_cast<int64_t>(s[0]) * s[1] * s[2];
        o[0] = c_, o[1] = h_, o[2] = w_;
        // 0 keeps the input's size of that axis, -1 takes what remains
        const int first = 3 - ndim_;
        int infer = -1;
        int64_t known = 1;  // stays within the blob limit, so never wraps
        for (int k = first; k < 3; k++) {
            if (o[k] == 0) o[k] = s[k];
            if (o[k] == -1) {
                if (infer >= 0) return -1;
                infer = k;
            } else if (o[k] <= 0) {
                return -1;
            } else {
                known *= o[k];
                if (known > total) return -1;
            }
        }
        if (infer >= 0) {
            if (total % known != 0) return -1;
            o[infer] = total / known;
        }
        return blob_shape_ok(ndim_, o[2], o[1], o[0]) ? 0 : -1;
    }
    // The values of b in the order (h, w, c) of a 3-D blob and (w, h) of a
    // 2-D one, laid into the output shape o (c, h, w) in that same order.
    int forward_channel_last(const Mat& b, const int64_t o[3], Mat& t, const Option& opt) const {
        int s[3];
        shape3(b, s);
        const int oc = ndim_ == 3 ? static_cast<int>(o[0]) : 1, oh = ndim_ >= 2 ? static_cast<int>(o[1]) : 1,
                  ow = static_cast<int>(o[2]);
        t = make_like_dims(ndim_, ow, oh, oc);
        if (t.empty()) return -100;
        // position in the channel-last sequence of output (q, y, x), and the
        // input value at position k of that sequence
        auto sequence_index = [&](int q, int y, int x) -> size_t {
            if (ndim_ == 3) return (static_cast<size_t>(y) * ow + x) * oc + q;
            if (ndim_ == 2) return static_cast<size_t>(x) * oh + y;
            return x;
        };
        auto input_at = [&](size_t k) -> float {
            if (b.dims == 3) {
                return static_cast<const float*>(b.data)[b.cstep * (k % s[0]) + k / s[0]];
            }
            if (b.dims == 2) return b[(k % s[1]) * s[2] + k / s[1]];
            return b[k];
        };
        parallel_for(oc, opt.num_threads, t.total(), [&](int q, int) {
            float* out = static_cast<float*>(t.data) + t.cstep * q;
            for (int y = 0; y < oh; y++)
                for (int x = 0; x < ow; x++) out[static_cast<size_t>(y) * ow + x] = input_at(sequence_index(q, y, x));
        });
        return 0;
    }

    int w_ = -233, h_ = -233, c_ = -233, ndim_ = 1;
    bool permute_ = false;
};

}  // namespace

NCNN_DEFINE_CREATOR(Reshape)

}  // namespace ncnn
