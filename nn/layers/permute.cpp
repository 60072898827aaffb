// Permute: the axes of a blob reordered.
#include <algorithm>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// dst (w columns by h rows becomes h columns by w rows) = src transposed, in
// square blocks that keep the lines being read and written in cache.
void transpose_plane(const float* src, int w, int h, float* dst) {
    constexpr int kBlock = 16;
    for (int y0 = 0; y0 < h; y0 += kBlock)
        for (int x0 = 0; x0 < w; x0 += kBlock) {
            const int y1 = std::min(h, y0 + kBlock), x1 = std::min(w, x0 + kBlock);
            for (int x = x0; x < x1; x++) {
                float* d = dst + static_cast<size_t>(x) * h;
                for (int y = y0; y < y1; y++) d[y] = src[static_cast<size_t>(y) * w + x];
            }
        }
}

// Output axes (w, h, c) taken from input axes named 0 = w, 1 = h, 2 = c.
class Permute : public Layer {
  public:
    Permute() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        order_ = pd.get(0, 0);
        return params_within({{0, order_}}, 0, 5) ? 0 : -1;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        if (b.dims == 1 || order_ == 0) return tops[0] = b, 0;
        if (b.dims == 2) return order_ == 1 && shape_header(tops[0], 2, b.h, b.w) ? 0 : -1;
        const int* ord = kOrders[order_];
        const int in_size[3] = {b.w, b.h, b.c};
        return shape_header(tops[0], 3, in_size[ord[0]], in_size[ord[1]], in_size[ord[2]]) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        if (b.dims == 1 || order_ == 0) {
            t = b;
            return 0;
        }
        if (b.dims == 2) {
            if (order_ != 1) return refuse("order (0) {} names a channel axis, which a 2-D blob has not", order_);
            t.create(b.h, b.w);
            if (t.empty()) return -100;
            transpose_plane(static_cast<const float*>(b.data), b.w, b.h, static_cast<float*>(t.data));
            return 0;
        }
        const int* ord = kOrders[order_];
        const int in_size[3] = {b.w, b.h, b.c};
        t.create(in_size[ord[0]], in_size[ord[1]], in_size[ord[2]]);
        if (t.empty()) return -100;
        if (order_ == 1) {
            // each plane transposed
            parallel_for(t.c, opt.num_threads, t.total(), [&](int q, int) {
                transpose_plane(static_cast<const float*>(b.data) + b.cstep * q, b.w, b.h,
                                static_cast<float*>(t.data) + t.cstep * q);
            });
            return 0;
        }
        parallel_for(t.c, opt.num_threads, t.total(), [&](int q, int) {
            float* out = t.channel(q);
            int idx[3];
            idx[ord[2]] = q;
            for (int y = 0; y < t.h; y++) {
                idx[ord[1]] = y;
                for (int x = 0; x < t.w; x++) {
                    idx[ord[0]] = x;
                    out[static_cast<size_t>(y) * t.w + x] = static_cast<const float*>(
                        b.data)[b.cstep * idx[2] + static_cast<size_t>(idx[1]) * b.w + idx[0]];
                }
            }
        });
        return 0;
    }

  private:
    // output axes (w, h, c) of each order, as input axes 0 = w, 1 = h, 2 = c
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};

    int order_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Permute)

}  // namespace ncnn
