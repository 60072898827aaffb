// Transposed convolution: every input value scatters its kernel into the
// output, then the padding is cut away.
#include "nn/layers/deconvolution.h"

#include <algorithm>
#include <cstring>

#include "nn/layer_types.h"
#include "nn/parallel.h"

namespace ncnn {

int Deconvolution::create_pipeline(const Option& opt) {
    support_packing = opt.use_packing_layout && grouped_ && PackedDeconvDepthwise::suits(cp_, cp_.inch_per_group());
    if (support_packing) packed_.prepare(weights_, bias_, cp_.num_output, cp_.maxk());
    return 0;
}

int Deconvolution::output_cut(const Mat& b, int& fw, int& fh, int& l, int& r, int& t, int& bo) const {
    fw = static_cast<int>(transposed_count(b.w, cp_.sw, cp_.ext_w() + out_pad_r_, 0));
    fh = static_cast<int>(transposed_count(b.h, cp_.sh, cp_.ext_h() + out_pad_b_, 0));
    if (fw == 0 || fh == 0) return -1;
    l = cp_.pl, r = cp_.pr, t = cp_.pt, bo = cp_.pb;
    if ((l == -233 || l == -234) && out_w_ > 0 && out_h_ > 0) {
        const int wcut = fw - out_w_, hcut = fh - out_h_;
        const bool upper = l == -233;
        l = upper ? wcut / 2 : wcut - wcut / 2;
        r = wcut - l;
        t = upper ? hcut / 2 : hcut - hcut / 2;
        bo = hcut - t;
    }
    l = std::max(l, 0), r = std::max(r, 0), t = std::max(t, 0), bo = std::max(bo, 0);
    return fw - l - r > 0 && fh - t - bo > 0 ? 0 : -1;
}

int Deconvolution::forward(const Mat& b, Mat& top, const Option& opt) const {
    const int inch_g = cp_.inch_per_group();
    if (b.dims != 3 || static_cast<int64_t>(b.c) * b.elempack != inch_g * cp_.group) return -1;
    if (b.elempack == 8 && !support_packing) return -1;
    int fw, fh, l, r, t, bo;
    if (output_cut(b, fw, fh, l, r, t, bo) != 0) return -1;
    if (b.elempack == 8) {
        Mat out;
        out.create(fw - l - r, fh - t - bo, b.c, 8 * sizeof(float), 8);
        if (out.empty()) return -100;
        packed_.run(b, cp_, l, t, out, opt);
        top = out;
        return 0;
    }
    const int outg = cp_.num_output / cp_.group;
    const int maxk = cp_.maxk();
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
    if (l == 0 && r == 0 && t == 0 && bo == 0) {
        top = full;
        return 0;
    }
    const int ow = fw - l - r, oh = fh - t - bo;
    top.create(ow, oh, cp_.num_output);
    if (top.empty()) return -100;
    for (int p = 0; p < cp_.num_output; p++)
        for (int y = 0; y < oh; y++)
            std::memcpy(top.channel(p).row(y), full.channel(p).row(y + t) + l, ow * sizeof(float));
    return 0;
}

NCNN_DEFINE_CREATOR(Deconvolution)

}  // namespace ncnn
