// Transposed convolution: every input value scatters its kernel into the
// output, then the padding is cut away.
#include "nn/layers/deconvolution.h"

#include <algorithm>
#include <cstring>

#include "nn/layer_types.h"
#include "nn/parallel.h"

namespace ncnn {

int Deconvolution::forward(const Mat& b, Mat& top, const Option& opt) const {
    const int inch_g = cp_.inch_per_group();
    if (b.dims != 3 || b.c != inch_g * cp_.group) return -1;
    const int outg = cp_.num_output / cp_.group;
    const int maxk = cp_.maxk();
    const int fw = (b.w - 1) * cp_.sw + cp_.ext_w() + out_pad_r_;
    const int fh = (b.h - 1) * cp_.sh + cp_.ext_h() + out_pad_b_;
    Mat full(fw, fh, cp_.num_output);
    if (full.empty()) return -100;
    parallel_for(cp_.num_output, opt.num_threads, full.total() * inch_g * maxk, [&](int p, int) {
        const int g = p / outg;
        float* o = full.channel(p);
        std::fill(o, o + static_cast<size_t>(fw) * fh, bias_.empty() ? 0.f : bias_[p]);
        const float* wp = static_cast<const float*>(weights_) + static_cast<size_t>(p) * inch_g * maxk;
        for (int qi = 0; qi < inch_g; qi++) {
            const float* in = b.channel(g * inch_g + qi);
            for (int ky = 0; ky < cp_.kh; ky++)
                for (int kx = 0; kx < cp_.kw; kx++) {
                    const float wv = wp[qi * maxk + ky * cp_.kw + kx];
                    for (int y = 0; y < b.h; y++) {
                        float* orow = o + static_cast<size_t>(y * cp_.sh + ky * cp_.dh) * fw + kx * cp_.dw;
                        const float* irow = in + static_cast<size_t>(y) * b.w;
                        for (int x = 0; x < b.w; x++) orow[x * cp_.sw] += wv * irow[x];
                    }
                }
        }
        cp_.act.apply(o, static_cast<size_t>(fw) * fh);
    });
    // remove the padding from the full output
    int l = cp_.pl, r = cp_.pr, t = cp_.pt, bo = cp_.pb;
    if ((l == -233 || l == -234) && out_w_ > 0 && out_h_ > 0) {
        const int wcut = fw - out_w_, hcut = fh - out_h_;
        const bool upper = l == -233;
        l = upper ? wcut / 2 : wcut - wcut / 2;
        r = wcut - l;
        t = upper ? hcut / 2 : hcut - hcut / 2;
        bo = hcut - t;
    }
    l = std::max(l, 0), r = std::max(r, 0), t = std::max(t, 0), bo = std::max(bo, 0);
    if (l == 0 && r == 0 && t == 0 && bo == 0) {
        top = full;
        return 0;
    }
    const int ow = fw - l - r, oh = fh - t - bo;
    if (ow <= 0 || oh <= 0) return -1;
    top.create(ow, oh, cp_.num_output);
    if (top.empty()) return -100;
    for (int p = 0; p < cp_.num_output; p++)
        for (int y = 0; y < oh; y++)
            std::memcpy(top.channel(p).row(y), full.channel(p).row(y + t) + l, ow * sizeof(float));
    return 0;
}

NCNN_DEFINE_CREATOR(Deconvolution)

}  // namespace ncnn
