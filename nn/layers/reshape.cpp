// Reshape: the same values under another shape (0 keeps an axis, -1 infers
// it). The rank is that of the last size given in the order w (0), h (1),
// c (2), depth (11): an absent h makes a vector whatever follows, an absent
// c a matrix. The permute flag (3) is read and ignored, as the format's
// other readers do: no network here needs the channel-last order some
// older converters meant by it.
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Reshape : public Layer {
  public:
    Reshape() {
        one_blob_only = true;
        // a packed blob is taken apart in the one copy (or none) the reshape makes
        support_packing = keeps_packing = true;
    }
    int load_param(const ParamDict& pd) override {
        w_ = pd.get(0, -233);
        h_ = pd.get(1, -233);
        c_ = pd.get(2, -233);
        const int depth = pd.get(11, -233);
        ndim_ = h_ == -233 ? 1 : c_ == -233 ? 2 : 3;
        // blobs here have three axes at most: a depth beside the channels
        // asks for a 4-D blob, which is refused rather than dropped
        if (ndim_ == 3 && depth != -233)
            return refuse("parameter 11 (depth) is {}: it makes a 4-D blob, and blobs here have at most 3 axes", depth);
        // each size is a blob axis, 0 (keep), -1 (infer) or -233 (absent)
        for (const Param p : {Param{0, w_}, Param{1, h_}, Param{2, c_}})
            if (p.value != -233 && !params_within({p}, -1, static_cast<int>(kMaxBlobAxis))) return -1;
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
        if (w_ == -233) return refuse("no width (parameter 0) to reshape to");
        // 0 keeps the input's size of that axis, -1 takes what remains
        const int first = 3 - ndim_;
        int infer = -1;
        int64_t known = 1;  // stays within the blob limit, so never wraps
        for (int k = first; k < 3; k++) {
            if (o[k] == 0) o[k] = s[k];
            if (o[k] == -1) {
                if (infer >= 0) return refuse("more than one size is -1 (inferred)");
                infer = k;
            } else {
                known *= o[k];
                if (known > total) break;
            }
        }
        if (infer >= 0 && known <= total && total % known == 0) o[infer] = total / known;
        if (infer >= 0 ? known > total || total % known != 0 : known != total)
            return refuse("{} values cannot take the shape {} x {} x {} (w x h x c)", total, o[2], ndim_ > 1 ? o[1] : 1,
                          ndim_ > 2 ? o[0] : 1);
        return blob_shape_ok(ndim_, o[2], o[1], o[0]) ? 0 : -1;
    }
    int w_ = -233, h_ = -233, c_ = -233, ndim_ = 1;
};

}  // namespace

NCNN_DEFINE_CREATOR(Reshape)

}  // namespace ncnn
