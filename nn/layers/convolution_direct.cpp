#include "nn/layers/convolution_direct.h"

#include <immintrin.h>

#include <algorithm>

#include "nn/kernels.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Floats of a prepared input row: the columns the last run of 16 outputs
// (the widest kernel's) reaches.
int row_width(int outw, int stride) { return stride * ((outw + 15) / 16 * 16) + 2; }

// Output rows per task at most, and the input rows a band of them reads.
constexpr int kBandRows = 8;
int band_inputs(int rows, int stride) { return (rows - 1) * stride + 3; }

// A prepared row of L floats: input column x at x + pad_l (columns falling
// outside dropped) and pad_value around it, or pad_value only for a row
// outside the input (src null). Short rows of a small input, too short to
// pay for a general copy call each.
void prepare_row(const float* src, int w, int pad_l, float pad_value, int L, float* d) {
    const int first = std::min(std::max(pad_l, 0), L);
    const int n = src ? std::max(0, std::min(w - (first - pad_l), L - first)) : 0;
    std::fill(d, d + first, pad_value);
    float* dst = d + first;
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + (first - pad_l) + i));
    for (; i < n; i++) dst[i] = src[first - pad_l + i];
    std::fill(dst + n, d + L, pad_value);
}

// Bound on the prepared rows of one thread (floats), far above any image
// width a real first layer sees.
constexpr size_t kMaxRowFloats = size_t{1} << 20;

}  // namespace

void DirectConv3x3::prepare(const float* weights, const Mat& bias, int outch, int inch, int stride) {
    inch_ = inch;
    stride_ = stride;
    const int groups = (outch + 7) / 8;
    weights_.assign(static_cast<size_t>(groups) * inch * 9 * 8, 0.f);
    bias_.assign(static_cast<size_t>(groups) * 8, 0.f);
    for (int p = 0; p < outch; p++) {
        float* dst = weights_.data() + static_cast<size_t>(p / 8) * inch * 9 * 8 + p % 8;
        for (int k = 0; k < inch * 9; k++) dst[k * 8] = weights[static_cast<size_t>(p) * inch * 9 + k];
        if (!bias.empty()) bias_[p] = bias[p];
    }
}

bool DirectConv3x3::fits(int outw) const {
    return static_cast<size_t>(inch_) * band_inputs(kBandRows, stride_) * row_width(outw, stride_) <= kMaxRowFloats;
}

int DirectConv3x3::run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Activation& act,
                       const Option& opt) const {
    const int S = stride_, outw = out.w, outch = out.c;
    const int L = row_width(outw, S);
    const int threads = std::max(opt.num_threads, 1);
    // Each task prepares the input rows of a band of output rows once (a
    // padded copy), then runs every output channel over them. Bands are
    // smaller when that leaves too few of them for the threads the work is
    // worth.
    const size_t work = static_cast<size_t>(out.w) * out.h * outch * inch_ * 9;
    const int band = std::max(1, std::min(kBandRows, out.h / (4 * threads_worth(threads, work))));
    const int bands = (out.h + band - 1) / band;
    const int R = band_inputs(band, S);
    WorkerScratch scratch(threads);
    const Kernels& kern = kernels();
    const bool relu = act.type == 1;
    parallel_for(bands, threads, work, [&](int bi, int slot) {
        float* buf = scratch.get(slot, 0, static_cast<size_t>(inch_) * R * L);
        if (!buf) return;
        const int y0 = bi * band, nb = std::min(band, out.h - y0);
        for (int c = 0; c < inch_; c++) {
            const float* src = static_cast<const float*>(in.data) + in.cstep * c;
            for (int r = 0; r < band_inputs(nb, S); r++) {
                const int iy = y0 * S - pads.t + r;
                prepare_row(iy >= 0 && iy < in.h ? src + static_cast<size_t>(iy) * in.w : nullptr, in.w, pads.l,
                            pad_value, L, buf + static_cast<size_t>(c * R + r) * L);
            }
        }
        for (int y = y0; y < y0 + nb; y++) {
            const float* rows[kMaxInputs * 3];
            for (int c = 0; c < inch_; c++)
                for (int ky = 0; ky < 3; ky++)
                    rows[c * 3 + ky] = buf + static_cast<size_t>(c * R + (y - y0) * S + ky) * L;
            // two groups of 8 outputs per call
            for (int g = 0; g * 8 < outch; g += 2) {
                const int nout = std::min(16, outch - g * 8);
                float* o = static_cast<float*>(out.channel(g * 8)) + static_cast<size_t>(y) * outw;
                kern.conv3x3_row8(rows, inch_, S, weights_.data() + static_cast<size_t>(g) * inch_ * 9 * 8,
                                  bias_.data() + g * 8, relu, o, out.cstep, nout, outw);
                if (!relu && act.type != 0)
                    for (int p = 0; p < nout; p++) act.apply(o + p * out.cstep, outw);
            }
        }
    });
    return scratch.failed() ? -100 : 0;
}

}  // namespace ncnn
