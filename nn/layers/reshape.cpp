// Reshape: the same values under another shape (0 keeps an axis, -1 infers
// it).
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

class Reshape : public Layer {
  public:
    Reshape() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        w_ = pd.get(0, -233);
        h_ = pd.get(1, -233);
        c_ = pd.get(2, -233);
        const int permute = pd.get(3, 0);
        ndim_ = c_ != -233 ? 3 : h_ != -233 ? 2 : 1;
        return permute == 0 ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option&) const override {
        const long long total = static_cast<long long>(b.w) * b.h * b.c;
        int s[3];
        shape3(b, s);
        long long o[3] = {c_, h_, w_};
        // 0 keeps the input's size of that axis, -1 takes what remains
        const int first = 3 - ndim_;
        int infer = -1;
        long long known = 1;
        for (int k = first; k < 3; k++) {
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
            if (known == 0 || total % known != 0) return -1;
            o[infer] = total / known;
        }
        if (ndim_ == 1)
            t = b.reshape(static_cast<int>(o[2]));
        else if (ndim_ == 2)
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]));
        else
            t = b.reshape(static_cast<int>(o[2]), static_cast<int>(o[1]), static_cast<int>(o[0]));
        return t.empty() ? -1 : 0;
    }

  private:
    int w_ = -233, h_ = -233, c_ = -233, ndim_ = 1;
};

}  // namespace

NCNN_DEFINE_CREATOR(Reshape)

}  // namespace ncnn
