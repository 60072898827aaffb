// Eltwise: product (0), weighted sum (1) or maximum (2) of equally shaped
// blobs.
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Eltwise : public Layer {
  public:
    // the operations go value by value, in the first blob's packing
    Eltwise() {
        // Inputs of other packings are converted to this first blob's packing in forward, so the
        // output keeps that packing.
        support_packing = true;
        keeps_packing = true;
    }
    int load_param(const ParamDict& pd) override {
        op_ = pd.get(0, 0);
        coeffs_ = pd.get(1, Mat());
        // The operation must be 0 (product), 1 (sum) or 2 (maximum); anything else fails loading.
        return params_within({{0, op_}}, 0, 2) ? 0 : -1;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.empty() || tops.size() != 1) return -1;
        // The output has the first input's shape; forward refuses inputs whose shapes differ from
        // it.
        tops[0] = bottoms[0];
        return 0;
    }
    int forward(const std::vector<Mat>& blobs, std::vector<Mat>& tops, const Option& opt) const override {
        if (blobs.empty() || tops.size() != 1) return -1;
        std::vector<Mat> bottoms(blobs.size());
        for (size_t k = 0; k < blobs.size(); k++) {
            // Each input is brought to the first input's packing; an empty result is taken as a
            // failed allocation (-100).
            convert_packing(blobs[k], bottoms[k], blobs[0].elempack, opt);
            if (bottoms[k].empty()) return -100;
        }
        // Coefficients are optional: without them a sum weighs every input by 1, and extra
        // coefficients beyond the input count are ignored.
        if (!coeffs_.empty() && coeffs_.w < static_cast<int>(bottoms.size()))
            return refuse("{} coefficients (1) for {} inputs", coeffs_.w, bottoms.size());
        const Mat& first = bottoms[0];
        for (const Mat& b : bottoms)
            if (b.dims != first.dims || b.w != first.w || b.h != first.h || b.c != first.c ||
                b.elempack != first.elempack)
                return refuse("its inputs differ in shape");
        Mat out;
        out.create_like(first);
        if (out.empty()) return -100;
        const Channels ch = channels_of(first);
        // Weights apply only to the sum; for example, coefficients [0.5, 2] over inputs a and b
        // give 0.5a + 2b.
        const bool weighted = op_ == 1 && !coeffs_.empty();
        parallel_for(ch.count, opt.num_threads, out.total() * bottoms.size(), [&](int q, int) {
            float* o = static_cast<float*>(out.data) + ch.step * q;
            const float* p0 = static_cast<const float*>(first.data) + ch.step * q;
            const float c0 = weighted ? coeffs_[0] : 1.f;
            // The first input seeds the output, scaled by c0, which is 1 unless the sum is
            // weighted, so a product or maximum starts from the plain first values.
            for (size_t i = 0; i < ch.size; i++) o[i] = p0[i] * c0;
            for (size_t k = 1; k < bottoms.size(); k++) {
                const float* p = static_cast<const float*>(bottoms[k].data) + ch.step * q;
                const float ck = weighted ? coeffs_[k] : 1.f;
                if (op_ == 0)
                    for (size_t i = 0; i < ch.size; i++) o[i] *= p[i];
                else if (op_ == 1)
                    for (size_t i = 0; i < ch.size; i++) o[i] += p[i] * ck;
                else
                    for (size_t i = 0; i < ch.size; i++) o[i] = std::max(o[i], p[i]);
            }
        });
        tops[0] = out;
        return 0;
    }

  private:
    int op_ = 1;
    Mat coeffs_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Eltwise)

}  // namespace ncnn
