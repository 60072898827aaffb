// The convolution family's kernels on channel-packed blobs, with a run-time
// choice between AVX2/FMA and plain AVX code, and AVX-512 for the matrix
// products where the processor has it.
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

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#pragma GCC optimize("fp-contract=fast")
// the compiler's own AVX-512 intrinsics start from an undefined register,
// which this warning takes for an uninitialised value
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace packed_avx512 {

// Stores the 16 outputs of v, two packs of 8 `step` floats apart.
static inline void store_two_packs(float* out, size_t step, __m512 v, bool relu) {
    if (relu) v = _mm512_max_ps(v, _mm512_setzero_ps());
    _mm256_storeu_ps(out, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(out + step, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// NR (1 or 8) pixels by 4 output packs: each register holds two packs of
// outputs, so that one multiply-add does 16.
template <int NR>
static inline void tile_x4(const PackedRun& run, const float* a, const float* w, const float* bias, bool relu,
                           float* out, size_t out_step) {
    const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
    __m512 c00 = b0, c01 = b1, c10 = b0, c11 = b1, c20 = b0, c21 = b1, c30 = b0, c31 = b1;
    __m512 c40 = b0, c41 = b1, c50 = b0, c51 = b1, c60 = b0, c61 = b1, c70 = b0, c71 = b1;
    const int ps = run.ps;
    for (int kp = 0; kp < run.in_packs; kp++)
        for (int t = 0; t < run.ntaps; t++) {
            const float* at = a + kp * run.in_step + run.taps[t];
            for (int l = 0; l < run.lanes; l++, w += 32, at++) {
                const __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16);
#define NN_WIDE_ROW(r)                                \
    {                                                 \
        const __m512 av = _mm512_set1_ps(at[r * ps]); \
        c##r##0 = _mm512_fmadd_ps(av, w0, c##r##0);   \
        c##r##1 = _mm512_fmadd_ps(av, w1, c##r##1);   \
    }
                NN_WIDE_ROW(0)
                if (NR == 8) {
                    NN_WIDE_ROW(1)
                    NN_WIDE_ROW(2)
                    NN_WIDE_ROW(3)
                    NN_WIDE_ROW(4)
                    NN_WIDE_ROW(5)
                    NN_WIDE_ROW(6)
                    NN_WIDE_ROW(7)
                }
#undef NN_WIDE_ROW
            }
        }
#define NN_WIDE_STORE(r)                                   \
    store_two_packs(out + r * 8, out_step, c##r##0, relu); \
    store_two_packs(out + 2 * out_step + r * 8, out_step, c##r##1, relu);
    NN_WIDE_STORE(0)
    if (NR == 8) {
        NN_WIDE_STORE(1)
        NN_WIDE_STORE(2)
        NN_WIDE_STORE(3)
        NN_WIDE_STORE(4)
        NN_WIDE_STORE(5)
        NN_WIDE_STORE(6)
        NN_WIDE_STORE(7)
    }
#undef NN_WIDE_STORE
}

// n pixels of a run into four output packs, `out_step` floats apart; the
// weights hold 32 outputs per input channel and tap.
static void conv_pack8_run4(const PackedRun& run, int n, const float* w, const float* bias, bool relu, float* out,
                            size_t out_step) {
    int x = 0;
    for (; x + 8 <= n; x += 8) tile_x4<8>(run, run.a + x * run.ps, w, bias, relu, out + x * 8, out_step);
    for (; x < n; x++) tile_x4<1>(run, run.a + x * run.ps, w, bias, relu, out + x * 8, out_step);
}

}  // namespace packed_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace {

struct PackedKernels {
    decltype(&packed_avx::conv_pack8_run) conv;
    decltype(&packed_avx::dw_pack8) depthwise;
    // four output packs at a time; null without AVX-512
    decltype(&packed_avx512::conv_pack8_run4) conv4;
};

const PackedKernels& packed_kernels() {
    static const PackedKernels chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return PackedKernels{packed_avx2::conv_pack8_run, packed_avx2::dw_pack8,
                                 __builtin_cpu_supports("avx512f") ? packed_avx512::conv_pack8_run4 : nullptr};
        return PackedKernels{packed_avx::conv_pack8_run, packed_avx::dw_pack8, nullptr};
    }();
    return chosen;
}

// Pixels of one task of a 1x1 product: enough tiles that a block's
// weights are read from cache many times over.
constexpr int kPixelsPerTask = 96;

}  // namespace

bool PackedConv::suits(const ConvParams& cp) { return cp.group == 1 && cp.num_output % 8 == 0; }

bool PackedConv::all_wide(const ConvParams& cp) { return packed_kernels().conv4 && cp.num_output % 32 == 0; }

void PackedConv::prepare(const Mat& weights, const Mat& bias, const ConvParams& cp, int inch) {
    const int num_output = cp.num_output, maxk = cp.maxk();
    lanes_ = inch % 8 == 0 ? 8 : 1;
    in_packs_ = inch / lanes_;
    out_packs_ = num_output / 8;
    weights_.assign(static_cast<size_t>(num_output) * inch * maxk, 0.f);
    bias_.assign(num_output, 0.f);
    // blocks of four packs where the kernel for them exists, then of two
    // and one
    blocks_.clear();
    const int wide = packed_kernels().conv4 ? out_packs_ / 4 * 4 : 0;
    const size_t per_pack = static_cast<size_t>(inch) * maxk * 8;
    for (int op = 0; op < out_packs_;) {
        const int np = op < wide ? 4 : std::min(2, out_packs_ - op);
        blocks_.push_back({op, np, per_pack * op});
        op += np;
    }
    const float* w = weights;
    for (const Block& blk : blocks_) {
        float* dst = weights_.data() + blk.offset;
        const int outs = blk.np * 8;
        for (int kp = 0; kp < in_packs_; kp++)
            for (int t = 0; t < maxk; t++)
                for (int l = 0; l < lanes_; l++)
                    for (int o = 0; o < outs; o++)
                        *dst++ = w[(static_cast<size_t>(blk.op * 8 + o) * inch + kp * lanes_ + l) * maxk + t];
    }
    for (int o = 0; o < num_output && !bias.empty(); o++) bias_[o] = bias[o];
}

int PackedConv::run(const Mat& b, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const {
    const int maxk = cp.maxk();
    const int blocks = static_cast<int>(blocks_.size());
    const size_t work = static_cast<size_t>(in_packs_) * lanes_ * maxk * 8 * out.w * out.h * out_packs_;
    const int lanes = lanes_;
    const PackedKernels& kern = packed_kernels();
    const bool relu = cp.act.type == 1;
    // n pixels of a run into one block of output packs, then the
    // activations the tile kernels do not apply themselves
    auto compute = [&](const PackedRun& run, const Block& blk, size_t x0, int n) {
        float* o = static_cast<float*>(out.data) + out.cstep * blk.op;
        const float* w = weights_.data() + blk.offset;
        if (blk.np == 4)
            kern.conv4(run, n, w, bias_.data() + blk.op * 8, relu, o + x0 * 8, out.cstep);
        else
            kern.conv(run, n, w, bias_.data() + blk.op * 8, blk.np, relu, o + x0 * 8, out.cstep);
        if (cp.act.type > 1)
            for (int p = 0; p < blk.np; p++) cp.act.apply(o + out.cstep * p + x0 * 8, static_cast<size_t>(n) * 8);
    };
    const bool plain_1x1 = maxk == 1 && cp.sw == 1 && cp.sh == 1 && pads.l == 0 && pads.r == 0 && pads.t == 0 &&
                           pads.b == 0 && out.w == b.w && out.h == b.h;
    if (plain_1x1) {
        // the whole plane is one run of pixels
        const int n = b.w * b.h;
        const int chunks = (n + kPixelsPerTask - 1) / kPixelsPerTask;
        const int tap0 = 0;
        // Tasks in the order of output packs where the input is small enough
        // to stay in every core's cache: a thread's run of tasks is then a
        // run of output packs, the packs the per-channel layers after it
        // (batch norm, activations, depthwise, sums) give the same thread.
        // Larger inputs go pixels first, each chunk read once for every
        // block while it is in cache.
        constexpr size_t kSmallInputBytes = 512 * 1024;
        const bool packs_first = static_cast<size_t>(n) * in_packs_ * lanes * sizeof(float) <= kSmallInputBytes;
        parallel_for(blocks * chunks, opt.num_threads, work, [&](int task, int) {
            const int chunk = packs_first ? task % chunks : task / blocks;
            const int block = packs_first ? task / chunks : task % blocks;
            const int x0 = chunk * kPixelsPerTask, nx = std::min(kPixelsPerTask, n - x0);
            const PackedRun run{static_cast<const float*>(b.data) + static_cast<size_t>(x0) * lanes,
                                b.cstep,
                                in_packs_,
                                &tap0,
                                1,
                                lanes,
                                lanes};
            compute(run, blocks_[block], x0, nx);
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
            const size_t row_w = static_cast<size_t>(b.w) * lanes, left = static_cast<size_t>(pads.l) * lanes;
            for (int y = 0; y < ph; y++) {
                float* row = dst + static_cast<size_t>(y) * pw * lanes;
                const int sy = y - pads.t;
                if (sy < 0 || sy >= b.h) {
                    std::fill(row, row + static_cast<size_t>(pw) * lanes, cp.pad_value);
                    continue;
                }
                std::fill(row, row + left, cp.pad_value);
                std::copy(src + sy * row_w, src + (sy + 1) * row_w, row + left);
                std::fill(row + left + row_w, row + static_cast<size_t>(pw) * lanes, cp.pad_value);
            }
        });
    }
    std::vector<int> taps(maxk);
    for (int ky = 0, t = 0; ky < cp.kh; ky++)
        for (int kx = 0; kx < cp.kw; kx++, t++) taps[t] = (ky * cp.dh * pw + kx * cp.dw) * lanes;
    // one task per block of outputs and band of rows: some four per thread
    // the work is worth, so that a layer left to its caller is not cut finer
    const int worth = threads_worth(std::max(opt.num_threads, 1), work);
    const int bands = std::max(1, std::min(out.h, (4 * worth + blocks - 1) / blocks));
    parallel_for(blocks * bands, opt.num_threads, work, [&](int task, int) {
        const int band = task / blocks;
        for (int y = out.h * band / bands; y < out.h * (band + 1) / bands; y++) {
            const PackedRun run{static_cast<const float*>(in.data) + static_cast<size_t>(y) * cp.sh * pw * lanes,
                                in.cstep,
                                in_packs_,
                                taps.data(),
                                maxk,
                                cp.sw * lanes,
                                lanes};
            compute(run, blocks_[task % blocks], static_cast<size_t>(y) * out.w, out.w);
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
    // bands of rows, so that a few packs still keep every worker the work is
    // worth busy
    const size_t work = out.total() * maxk;
    const int worth = threads_worth(std::max(opt.num_threads, 1), work);
    const int bands = std::max(1, std::min(out.h, 4 * worth / std::max(out.c, 1)));
    const PackedKernels& kern = packed_kernels();
    parallel_for(out.c * bands, opt.num_threads, work, [&](int task, int) {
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
