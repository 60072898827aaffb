// The convolution family's kernels on channel-packed blobs, with a run-time
// choice between AVX2/FMA and plain AVX code, and AVX-512 for the matrix
// products where the processor has it.
#include "nn/layers/convolution_packed.h"

#include <immintrin.h>

#include <algorithm>

#include "nn/instruction_set.h"
#include "nn/layers/clamp_ps.h"
#include "nn/parallel.h"

namespace ncnn {

namespace packed_avx {
#define NN_KERNEL_FMADD(a, b, c) _mm256_add_ps(_mm256_mul_ps(a, b), c)
#include "nn/layers/convolution_packed_body.h"
#undef NN_KERNEL_FMADD
}  // namespace packed_avx

#include "nn/target_avx2_begin.h"
namespace packed_avx2 {
#define NN_KERNEL_FMADD(a, b, c) _mm256_fmadd_ps(a, b, c)
#include "nn/layers/convolution_packed_body.h"
#undef NN_KERNEL_FMADD
}  // namespace packed_avx2
#include "nn/target_end.h"

#include "nn/target_avx512_begin.h"
namespace packed_avx512 {

// Stores the 16 outputs of v, two packs of 8 `step` floats apart, clamped
// as clamp_ps does.
static inline void store_two_packs(float* out, size_t step, __m512 v, __m512 lo, __m512 hi, bool nan_low) {
    v = _mm512_min_ps(hi, nan_low ? _mm512_max_ps(v, lo) : _mm512_max_ps(lo, v));
    _mm256_storeu_ps(out, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(out + step, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}

// NR pixels by NP (4 or 2) output packs, each register holding two packs
// of one pixel's outputs, so that one multiply-add does 16: up to 8 pixels
// of four packs (16 registers), up to 12 of two.
template <int NP, int NR>
static inline void tile_wide(const PackedRun& run, const float* a, const float* w, const float* bias,
                             const Clamp& clamp, float* out, size_t out_step) {
    const __m512 b0 = _mm512_loadu_ps(bias), b1 = NP == 4 ? _mm512_loadu_ps(bias + 16) : b0;
    __m512 c00 = b0, c01 = b1, c10 = b0, c11 = b1, c20 = b0, c21 = b1, c30 = b0, c31 = b1;
    __m512 c40 = b0, c41 = b1, c50 = b0, c51 = b1, c60 = b0, c61 = b1, c70 = b0, c71 = b1;
    __m512 c80 = b0, c90 = b0, c100 = b0, c110 = b0;
    const int ps = run.ps;
    for (int kp = 0; kp < run.in_packs; kp++)
        for (int t = 0; t < run.ntaps; t++) {
            const float* at = a + kp * run.in_step + run.taps[t];
            for (int l = 0; l < run.lanes; l++, w += NP * 8, at++) {
                const __m512 w0 = _mm512_loadu_ps(w), w1 = NP == 4 ? _mm512_loadu_ps(w + 16) : w0;
#define NN_WIDE_ROW(r)                                                              \
    if (NR > r) {                                                                   \
        const __m512 av = _mm512_set1_ps(at[r * ps]);                               \
        c##r##0 = _mm512_fmadd_ps(av, w0, c##r##0);                                 \
        if constexpr (NP == 4 && r < 8) c##r##1 = _mm512_fmadd_ps(av, w1, c##r##1); \
    }
                NN_WIDE_ROW(0)
                NN_WIDE_ROW(1)
                NN_WIDE_ROW(2)
                NN_WIDE_ROW(3)
                NN_WIDE_ROW(4)
                NN_WIDE_ROW(5)
                NN_WIDE_ROW(6)
                NN_WIDE_ROW(7)
#undef NN_WIDE_ROW
#define NN_WIDE_ROW(r) \
    if (NR > r) c##r##0 = _mm512_fmadd_ps(_mm512_set1_ps(at[r * ps]), w0, c##r##0);
                NN_WIDE_ROW(8)
                NN_WIDE_ROW(9)
                NN_WIDE_ROW(10)
                NN_WIDE_ROW(11)
#undef NN_WIDE_ROW
            }
        }
    const __m512 lo = _mm512_set1_ps(clamp.lo), hi = _mm512_set1_ps(clamp.hi);
    const bool nl = clamp.nan_low;
#define NN_WIDE_STORE(r)                                                                                            \
    if (NR > r) {                                                                                                   \
        store_two_packs(out + r * 8, out_step, c##r##0, lo, hi, nl);                                                \
        if constexpr (NP == 4 && r < 8) store_two_packs(out + 2 * out_step + r * 8, out_step, c##r##1, lo, hi, nl); \
    }
    NN_WIDE_STORE(0)
    NN_WIDE_STORE(1)
    NN_WIDE_STORE(2)
    NN_WIDE_STORE(3)
    NN_WIDE_STORE(4)
    NN_WIDE_STORE(5)
    NN_WIDE_STORE(6)
    NN_WIDE_STORE(7)
#undef NN_WIDE_STORE
#define NN_WIDE_STORE(r) \
    if (NR > r) store_two_packs(out + r * 8, out_step, c##r##0, lo, hi, nl);
    NN_WIDE_STORE(8)
    NN_WIDE_STORE(9)
    NN_WIDE_STORE(10)
    NN_WIDE_STORE(11)
#undef NN_WIDE_STORE
}

// The last n < NR pixels of a run in one tile of n pixels, which reads the
// weights once for all.
template <int NP, int NR>
static inline void tail_wide(const PackedRun& run, int n, const float* a, const float* w, const float* bias,
                             const Clamp& clamp, float* out, size_t out_step) {
    if constexpr (NR > 1) {
        if (n == NR - 1)
            tile_wide<NP, NR - 1>(run, a, w, bias, clamp, out, out_step);
        else
            tail_wide<NP, NR - 1>(run, n, a, w, bias, clamp, out, out_step);
    }
}

// n pixels of a run into NP (4 or 2) output packs, `out_step` floats apart;
// the weights hold NP * 8 outputs per input channel and tap.
template <int NP>
static void conv_pack8_wide(const PackedRun& run, int n, const float* w, const float* bias, const Clamp& clamp,
                            float* out, size_t out_step) {
    constexpr int kTile = NP == 4 ? 8 : 12;
    int x = 0;
    for (; x + kTile <= n; x += kTile)
        tile_wide<NP, kTile>(run, run.a + x * run.ps, w, bias, clamp, out + x * 8, out_step);
    tail_wide<NP, kTile>(run, n - x, run.a + x * run.ps, w, bias, clamp, out + x * 8, out_step);
}

}  // namespace packed_avx512
#include "nn/target_end.h"

namespace {

struct PackedKernels {
    decltype(&packed_avx::conv_pack8_run) conv;
    decltype(&packed_avx::dw_pack8) depthwise;
    // four and two output packs at a time; null without AVX-512
    decltype(&packed_avx512::conv_pack8_wide<4>) conv4;
    decltype(&packed_avx512::conv_pack8_wide<2>) conv2;
};

const PackedKernels& packed_kernels() {
    static const PackedKernels chosen = [] {
        const InstructionSet level = instruction_set();
        if (level >= InstructionSet::avx2) {
            const bool wide = level == InstructionSet::avx512;
            return PackedKernels{packed_avx2::conv_pack8_run, packed_avx2::dw_pack8,
                                 wide ? packed_avx512::conv_pack8_wide<4> : nullptr,
                                 wide ? packed_avx512::conv_pack8_wide<2> : nullptr};
        }
        return PackedKernels{packed_avx::conv_pack8_run, packed_avx::dw_pack8, nullptr, nullptr};
    }();
    return chosen;
}

// Pixels of one task of a 1x1 product: enough tiles that a block's
// weights are read from cache many times over.
constexpr int kPixelsPerTask = 96;

}  // namespace

bool PackedConv::suits(const ConvParams& cp) { return cp.group == 1 && cp.num_output % 8 == 0; }

bool PackedConv::all_wide(const ConvParams& cp) { return packed_kernels().conv4 && cp.num_output % 32 == 0; }

void PackedBlocks::prepare(const float* weights, int num_output, int inch, int maxk, int lanes) {
    const int out_packs = num_output / 8, in_packs = inch / lanes;
    weights_.assign(static_cast<size_t>(num_output) * inch * maxk, 0.f);
    blocks_.clear();
    const int wide = packed_kernels().conv4 ? out_packs / 4 * 4 : 0;
    const size_t per_pack = static_cast<size_t>(inch) * maxk * 8;
    for (int op = 0; op < out_packs;) {
        const int np = op < wide ? 4 : std::min(2, out_packs - op);
        blocks_.push_back({op, np, per_pack * op});
        op += np;
    }
    for (const Block& blk : blocks_) {
        float* dst = weights_.data() + blk.offset;
        const int outs = blk.np * 8;
        for (int kp = 0; kp < in_packs; kp++)
            for (int t = 0; t < maxk; t++)
                for (int l = 0; l < lanes; l++)
                    for (int o = 0; o < outs; o++)
                        *dst++ = weights[(static_cast<size_t>(blk.op * 8 + o) * inch + kp * lanes + l) * maxk + t];
    }
}

void PackedBlocks::compute(const PackedRun& run, int i, int n, const float* bias, const Clamp& clamp, float* out,
                           size_t out_step) const {
    const Block& blk = blocks_[i];
    const PackedKernels& kern = packed_kernels();
    if (blk.np == 4)
        kern.conv4(run, n, weights_.data() + blk.offset, bias, clamp, out, out_step);
    else if (blk.np == 2 && kern.conv2)
        kern.conv2(run, n, weights_.data() + blk.offset, bias, clamp, out, out_step);
    else
        kern.conv(run, n, weights_.data() + blk.offset, bias, blk.np, clamp, out, out_step);
}

void PackedConv::prepare(const Mat& weights, const Mat& bias, const ConvParams& cp, int inch) {
    lanes_ = inch % 8 == 0 ? 8 : 1;
    in_packs_ = inch / lanes_;
    out_packs_ = cp.num_output / 8;
    blocks_.prepare(weights, cp.num_output, inch, cp.maxk(), lanes_);
    bias_.assign(cp.num_output, 0.f);
    for (int o = 0; o < cp.num_output && !bias.empty(); o++) bias_[o] = bias[o];
}

int PackedConv::run(const Mat& b, const Pads& pads, const ConvParams& cp, Mat& out, const Option& opt) const {
    const int maxk = cp.maxk();
    const int blocks = blocks_.count();
    const size_t work = static_cast<size_t>(in_packs_) * lanes_ * maxk * 8 * out.w * out.h * out_packs_;
    const int lanes = lanes_;
    Clamp clamp;
    const bool fused = Clamp::of(cp.act, clamp);
    // n pixels of a run into one block of output packs, then the
    // activations the tile kernels do not apply themselves
    auto compute = [&](const PackedRun& run, int i, size_t x0, int n) {
        const PackedBlocks::Block& blk = blocks_.block(i);
        float* o = static_cast<float*>(out.data) + out.cstep * blk.op;
        blocks_.compute(run, i, n, bias_.data() + blk.op * 8, clamp, o + x0 * 8, out.cstep);
        if (!fused)
            for (int p = 0; p < blk.np; p++) cp.act.apply(o + out.cstep * p + x0 * 8, static_cast<size_t>(n) * 8);
    };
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
    if (maxk == 1 && cp.sw == 1 && cp.sh == 1 && out.w == pw && out.h == ph) {
        // a 1x1 window at stride 1: the whole (padded) plane is one run of
        // pixels
        const int n = pw * ph;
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
            const PackedRun run{static_cast<const float*>(in.data) + static_cast<size_t>(x0) * lanes,
                                in.cstep,
                                in_packs_,
                                &tap0,
                                1,
                                lanes,
                                lanes};
            compute(run, block, x0, nx);
        });
        return 0;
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
            compute(run, task % blocks, static_cast<size_t>(y) * out.w, out.w);
        }
    });
    return 0;
}

bool PackedDepthwise::suits(const ConvParams& cp, int channels) {
    return cp.group == channels && cp.num_output == channels && cp.inch_per_group() == 1 && channels % 8 == 0;
}

void pack_depthwise_weights(const Mat& weights, const Mat& bias, int channels, int maxk, std::vector<float>& packed,
                            std::vector<float>& packed_bias) {
    packed.assign(static_cast<size_t>(channels) * maxk, 0.f);
    packed_bias.assign(channels, 0.f);
    const float* w = weights;
    for (int q = 0; q < channels; q++)
        for (int k = 0; k < maxk; k++)
            packed[(static_cast<size_t>(q / 8) * maxk + k) * 8 + q % 8] = w[static_cast<size_t>(q) * maxk + k];
    for (int q = 0; q < channels && !bias.empty(); q++) packed_bias[q] = bias[q];
}

void PackedDepthwise::prepare(const Mat& weights, const Mat& bias, int channels, int maxk) {
    pack_depthwise_weights(weights, bias, channels, maxk, weights_, bias_);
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
