// Transposed convolution: every input value scatters its kernel into the
// output, then the padding is cut away.
#include "nn/layers/deconvolution.h"

#include <algorithm>
#include <cstring>

#include "nn/layer_types.h"
#include "nn/parallel.h"

namespace ncnn {

int Deconvolution::create_pipeline(const Option& opt) {
    const int inch_g = cp_.inch_per_group();
    support_packing = opt.use_packing_layout && grouped_ && PackedDeconvDepthwise::suits(cp_, inch_g);
    if (support_packing) packed_.prepare(weights_, bias_, cp_.num_output, cp_.maxk());
    gemm_.clear();
    if (inch_g == 1) return 0;
    // weights (output, input, tap) -> rows (output, tap) by input columns
    const int outg = cp_.num_output / cp_.group, maxk = cp_.maxk();
    gemm_.resize(cp_.group);
    std::vector<float> rows(static_cast<size_t>(outg) * maxk * inch_g);
    for (int g = 0; g < cp_.group; g++) {
        const float* w = static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * inch_g * maxk;
        for (int p = 0; p < outg; p++)
            for (int q = 0; q < inch_g; q++)
                for (int k = 0; k < maxk; k++)
                    rows[(static_cast<size_t>(p) * maxk + k) * inch_g + q] =
                        w[(static_cast<size_t>(p) * inch_g + q) * maxk + k];
        pack_weights(rows.data(), outg * maxk, inch_g, gemm_[g]);
    }
    return 0;
}

int Deconvolution::destroy_pipeline(const Option&) {
    gemm_.clear();
    return 0;
}

int Deconvolution::forward_gemm(const Mat& b, Mat& full, const Option& opt) const {
    const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group, maxk = cp_.maxk();
    const int N = b.w * b.h;
    // every (output, tap) row of the products: the input plane times the
    // tap's weights, summed over the input channels
    Mat cols;
    if (!create_scratch(cols, static_cast<size_t>(cp_.num_output) * maxk * N)) return -100;
    const int panels_n = (N + kGemmN - 1) / kGemmN;
    const int panels_m = gemm_[0].panels();
    const int threads = std::max(opt.num_threads, 1);
    const size_t work = static_cast<size_t>(N) * inch_g * maxk * cp_.num_output;
    const int tasks = cp_.group * panels_m * panels_n;
    const Kernels& kern = kernels();
    WorkerScratch scratch(threads);
    std::vector<size_t> channel_rows(inch_g), packed_rows(inch_g);
    for (int q = 0; q < inch_g; q++) channel_rows[q] = b.cstep * q, packed_rows[q] = static_cast<size_t>(q) * kGemmN;
    const float zero[kGemmM] = {};
    parallel_for(tasks, threads, work, [&](int task, int slot) {
        const int g = task / (panels_m * panels_n), pm = task / panels_n % panels_m, pn = task % panels_n;
        const PackedWeights& A = gemm_[g];
        const int n0 = pn * kGemmN, nv = std::min(kGemmN, N - n0);
        const float* src = static_cast<const float*>(b.data) + b.cstep * static_cast<size_t>(g) * inch_g + n0;
        const size_t* rows = channel_rows.data();
        if (nv < kGemmN) {
            // the last columns, gathered with zeros past the plane
            float* packed = scratch.get(slot, 0, static_cast<size_t>(inch_g) * kGemmN);
            if (!packed) return;
            for (int q = 0; q < inch_g; q++) {
                std::memcpy(packed + q * kGemmN, src + channel_rows[q], nv * sizeof(float));
                std::fill(packed + q * kGemmN + nv, packed + (q + 1) * kGemmN, 0.f);
            }
            src = packed;
            rows = packed_rows.data();
        }
        const int rows_valid = std::min(kGemmM, A.M - pm * kGemmM);
        float* c = static_cast<float*>(cols.data) + (static_cast<size_t>(g) * A.M + pm * kGemmM) * N + n0;
        if (rows_valid == kGemmM && nv == kGemmN) {
            kern.gemm_tile(A.panel(pm), src, rows, inch_g, zero, 1.f, c, N);
            return;
        }
        alignas(32) float acc[kGemmM * kGemmN];
        kern.gemm_tile(A.panel(pm), src, rows, inch_g, zero, 1.f, acc, kGemmN);
        for (int r = 0; r < rows_valid; r++)
            std::memcpy(c + static_cast<size_t>(r) * N, acc + r * kGemmN, nv * sizeof(float));
    });
    if (scratch.failed()) return -100;
    // each output channel: the bias, then every tap's plane added at its
    // place, then the activation
    const int fw = full.w, fh = full.h;
    parallel_for(cp_.num_output, threads, full.total() + static_cast<size_t>(cp_.num_output) * maxk * N,
                 [&](int p, int) {
                     float* o = full.channel(p);
                     std::fill(o, o + static_cast<size_t>(fw) * fh, bias_.empty() ? 0.f : bias_[p]);
                     const float* c = static_cast<const float*>(cols.data) + static_cast<size_t>(p) * maxk * N;
                     for (int ky = 0; ky < cp_.kh; ky++)
                         for (int kx = 0; kx < cp_.kw; kx++, c += N)
                             for (int y = 0; y < b.h; y++) {
                                 float* orow = o + static_cast<size_t>(y * cp_.sh + ky * cp_.dh) * fw + kx * cp_.dw;
                                 const float* crow = c + static_cast<size_t>(y) * b.w;
                                 if (cp_.sw == 1) {
                                     for (int x = 0; x < b.w; x++) orow[x] += crow[x];
                                 } else {
                                     for (int x = 0; x < b.w; x++) orow[x * cp_.sw] += crow[x];
                                 }
                             }
                     cp_.act.apply(o, static_cast<size_t>(fw) * fh);
                 });
    (void)outg;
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
    if (gemm_.empty() || forward_gemm(b, full, opt) != 0)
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
