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
    decltype(&packed_avx::conv_pack8_run) conv;
    decltype(&packed_avx::dw_pack8) depthwise;
};

const PackedKernels& packed_kernels() {
    static const PackedKernels chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return PackedKernels{packed_avx2::conv_pack8_run, packed_avx2::dw_pack8};
        return PackedKernels{packed_avx::conv_pack8_run, packed_avx::dw_pack8};
    }();
    return chosen;
}

// Pixels of one task of a 1x1 product: enough tiles that a block's
// weights are read from cache many times over.
constexpr int kPixelsPerTask = 96;

}  // namespace

bool PackedConv::suits(const ConvParams& cp, int inch) {
    return cp.group == 1 && inch % 8 == 0 && cp.num_output % 8 == 0;
}

void PackedConv::prepare(const Mat& weights, const Mat& bias, const ConvParams& cp, int inch) {
    const int num_output = cp.num_output, maxk = cp.maxk();
    in_packs_ = inch / 8;
    out_packs_ = num_output / 8;
    weights_.assign(static_cast<size_t>(num_output) * inch * maxk, 0.f);
    bias_.assign(num_output, 0.f);
    const float* w = weights;
    float* dst = weights_.data();
    for (int op = 0; op < out_packs_; op += 2) {
        const int outs = std::min(2, out_packs_ - op) * 8;
        for (int kp = 0; kp < in_packs_; kp++)
            for (int t = 0; t < maxk; t++)
                for (int l = 0; l < 8; l++)
                    for (int o = 0; o < outs; o++)
                        *dst++ = w[(static_cast<size_t>(op * 8 + o) * inch + kp * 8 + l) * maxk + t];
    }
    for (int o = 0; o < num_output && !bias.empty(); o++) bias_[o] = bias[o];
}

int PackedConv::run(const Mat& b, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const {
    const int maxk = cp.maxk();
    const size_t block = static_cast<size_t>(in_packs_) * maxk * 8 * 16;
    const int blocks = (out_packs_ + 1) / 2;
    const size_t work = block / 2 * out.w * out.h * out_packs_;
    const PackedKernels& kern = packed_kernels();
    const bool relu = cp.act.type == 1;
    // the activations the tile kernel does not apply itself
    auto finish = [&](float* o, int np, size_t x0, size_t n) {
        if (cp.act.type > 1)
            for (int p = 0; p < np; p++) cp.act.apply(o + out.cstep * p + x0 * 8, n * 8);
    };
    const bool plain_1x1 = maxk == 1 && cp.sw == 1 && cp.sh == 1 && pads.l == 0 && pads.r == 0 && pads.t == 0 &&
                           pads.b == 0 && out.w == b.w && out.h == b.h;
    if (plain_1x1) {
        // the whole plane is one run of pixels
        const int n = b.w * b.h;
        const int chunks = (n + kPixelsPerTask - 1) / kPixelsPerTask;
        const int tap0 = 0;
        parallel_for(blocks * chunks, opt.num_threads, work, [&](int task, int) {
            const int blk = task % blocks, chunk = task / blocks;
            const int op = blk * 2, np = std::min(2, out_packs_ - op);
            const int x0 = chunk * kPixelsPerTask, nx = std::min(kPixelsPerTask, n - x0);
            float* o = static_cast<float*>(out.data) + out.cstep * op;
            const PackedRun run{
                static_cast<const float*>(b.data) + static_cast<size_t>(x0) * 8, b.cstep, in_packs_, &tap0, 1, 8};
            kern.conv(run, nx, weights_.data() + block * blk, bias_.data() + op * 8, np, relu,
                      o + static_cast<size_t>(x0) * 8, out.cstep);
            finish(o, np, x0, nx);
        });
        return 0;
    }
    // a padded copy when any pad is set; a window then never leaves it
    Mat in = b;
    const int pw = b.w + pads.l + pads.r, ph = b.h + pads.t + pads.b;
    if (pw != b.w || ph != b.h) {
        in.create(pw, ph, b.c, b.elemsize, b.elempack);
        if (in.empty()) return -100;
        parallel_for(b.c, opt.num_threads, in.total(), [&](int q, int) {
            const float* src = static_cast<const float*>(b.data) + b.cstep * q;
            float* dst = static_cast<float*>(in.data) + in.cstep * q;
            for (int y = 0; y < ph; y++) {
                float* row = dst + static_cast<size_t>(y) * pw * 8;
                const int sy = y - pads.t;
                if (sy < 0 || sy >= b.h) {
                    std::fill(row, row + static_cast<size_t>(pw) * 8, cp.pad_value);
                    continue;
                }
                std::fill(row, row + static_cast<size_t>(pads.l) * 8, cp.pad_value);
                std::copy(src + static_cast<size_t>(sy) * b.w * 8, src + static_cast<size_t>(sy + 1) * b.w * 8,
                          row + static_cast<size_t>(pads.l) * 8);
                std::fill(row + static_cast<size_t>(pads.l + b.w) * 8, row + static_cast<size_t>(pw) * 8, cp.pad_value);
            }
        });
    }
    std::vector<int> taps(maxk);
    for (int ky = 0, t = 0; ky < cp.kh; ky++)
        for (int kx = 0; kx < cp.kw; kx++, t++) taps[t] = (ky * cp.dh * pw + kx * cp.dw) * 8;
    // one task per block of outputs and band of rows
    const int bands = std::max(1, std::min(out.h, (4 * std::max(opt.num_threads, 1) + blocks - 1) / blocks));
    parallel_for(blocks * bands, opt.num_threads, work, [&](int task, int) {
        const int blk = task % blocks, band = task / blocks;
        const int op = blk * 2, np = std::min(2, out_packs_ - op);
        float* o = static_cast<float*>(out.data) + out.cstep * op;
        for (int y = out.h * band / bands; y < out.h * (band + 1) / bands; y++) {
            const PackedRun run{static_cast<const float*>(in.data) + static_cast<size_t>(y) * cp.sh * pw * 8,
                                in.cstep,
                                in_packs_,
                                taps.data(),
                                maxk,
                                cp.sw * 8};
            const size_t x0 = static_cast<size_t>(y) * out.w;
            kern.conv(run, out.w, weights_.data() + block * blk, bias_.data() + op * 8, np, relu, o + x0 * 8,
                      out.cstep);
            finish(o, np, x0, out.w);
        }
    });
    return 0;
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
