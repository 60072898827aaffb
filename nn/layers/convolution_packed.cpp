// The convolution family's kernels on channel-packed blobs, with a run-time
// choice between AVX2/FMA and plain AVX code.
#include "nn/layers/convolution_packed.h"

#include <immintrin.h>

#include <algorithm>

#include "nn/parallel.h"

namespace ncnn {

namespace packed_avx {
#define NN_KERNEL_FMADD(a, b, c) _mm256_add_ps(_mm256_mul_ps(a, b), c)
#include "nn/layers/convolution_packed_body.h"
#undef NN_KERNEL_FMADD
}  // namespace packed_avx

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#endif
namespace packed_avx2 {
#define NN_KERNEL_FMADD(a, b, c) _mm256_fmadd_ps(a, b, c)
#include "nn/layers/convolution_packed_body.h"
#undef NN_KERNEL_FMADD
}  // namespace packed_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

struct PackedKernels {
    decltype(&packed_avx::conv1x1_pack8) conv1x1;
    decltype(&packed_avx::dw_pack8) depthwise;
};

const PackedKernels& packed_kernels() {
    static const PackedKernels chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return PackedKernels{packed_avx2::conv1x1_pack8, packed_avx2::dw_pack8};
        return PackedKernels{packed_avx::conv1x1_pack8, packed_avx::dw_pack8};
    }();
    return chosen;
}

// Pixels of one task of the 1x1 product: enough tiles that a block's
// weights are read from cache many times over.
constexpr int kPixelsPerTask = 96;

}  // namespace

bool PackedConv1x1::suits(const ConvParams& cp, int inch) {
    return cp.group == 1 && cp.kw == 1 && cp.kh == 1 && cp.sw == 1 && cp.sh == 1 && cp.pl == 0 && cp.pr == 0 &&
           cp.pt == 0 && cp.pb == 0 && inch % 8 == 0 && cp.num_output % 8 == 0;
}

void PackedConv1x1::prepare(const Mat& weights, const Mat& bias, int num_output, int inch) {
    in_packs_ = inch / 8;
    out_packs_ = num_output / 8;
    weights_.assign(static_cast<size_t>(num_output) * inch, 0.f);
    bias_.assign(num_output, 0.f);
    const float* w = weights;
    float* dst = weights_.data();
    for (int op = 0; op < out_packs_; op += 2) {
        const int outs = std::min(2, out_packs_ - op) * 8;
        for (int k = 0; k < inch; k++)
            for (int o = 0; o < outs; o++) *dst++ = w[static_cast<size_t>(op * 8 + o) * inch + k];
    }
    for (int o = 0; o < num_output && !bias.empty(); o++) bias_[o] = bias[o];
}

void PackedConv1x1::run(const Mat& in, Mat& out, const Activation& act, const Option& opt) const {
    const int n = in.w * in.h;
    const int blocks = (out_packs_ + 1) / 2;
    const int chunks = (n + kPixelsPerTask - 1) / kPixelsPerTask;
    const size_t K = static_cast<size_t>(in_packs_) * 8;
    const size_t work = K * n * out_packs_ * 8;
    const PackedKernels& kern = packed_kernels();
    const bool relu = act.type == 1;
    parallel_for(blocks * chunks, opt.num_threads, work, [&](int task, int) {
        const int blk = task % blocks, chunk = task / blocks;
        const int op = blk * 2;
        const int np = std::min(2, out_packs_ - op);
        const int x0 = chunk * kPixelsPerTask, nx = std::min(kPixelsPerTask, n - x0);
        float* o = static_cast<float*>(out.data) + out.cstep * op;
        kern.conv1x1(in, in.cstep, in_packs_, x0, nx, weights_.data() + K * 16 * blk, bias_.data() + op * 8, np, relu,
                     o, out.cstep);
        if (act.type > 1)
            for (int p = 0; p < np; p++) act.apply(o + out.cstep * p + static_cast<size_t>(x0) * 8, nx * 8);
    });
}

bool PackedDepthwise::suits(const ConvParams& cp, int channels) {
    return cp.group == channels && cp.num_output == channels && cp.inch_per_group() == 1 && channels % 8 == 0;
}

void PackedDepthwise::prepare(const Mat& weights, const Mat& bias, int channels, int maxk) {
    weights_.assign(static_cast<size_t>(channels) * maxk, 0.f);
    bias_.assign(channels, 0.f);
    const float* w = weights;
    for (int q = 0; q < channels; q++)
        for (int k = 0; k < maxk; k++)
            weights_[(static_cast<size_t>(q / 8) * maxk + k) * 8 + q % 8] = w[static_cast<size_t>(q) * maxk + k];
    for (int q = 0; q < channels && !bias.empty(); q++) bias_[q] = bias[q];
}

void PackedDepthwise::run(const Mat& in, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const {
    const int maxk = cp.maxk();
    // bands of rows, so that a few packs still keep every worker busy
    const int bands = std::max(1, std::min(out.h, 4 * std::max(opt.num_threads, 1) / std::max(out.c, 1)));
    const PackedKernels& kern = packed_kernels();
    parallel_for(out.c * bands, opt.num_threads, out.total() * maxk, [&](int task, int) {
        const int q = task / bands, band = task % bands;
        const int y0 = out.h * band / bands, y1 = out.h * (band + 1) / bands;
        float* o = static_cast<float*>(out.data) + out.cstep * q;
        kern.depthwise(static_cast<const float*>(in.data) + in.cstep * q, in.w, in.h,
                       weights_.data() + static_cast<size_t>(q) * maxk * 8, bias_.data() + q * 8, cp.kw, cp.kh, cp.dw,
                       cp.dh, cp.sw, cp.sh, pads.l, pads.t, cp.pad_value, o, out.w, y0, y1);
        const size_t row = static_cast<size_t>(out.w) * 8;
        cp.act.apply(o + row * y0, row * (y1 - y0));
    });
}

}  // namespace ncnn
