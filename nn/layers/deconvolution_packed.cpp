#include "nn/layers/deconvolution_packed.h"

#include <immintrin.h>

#include "nn/layers/convolution_packed.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// The taps of one output coordinate: tap index and input coordinate of each
// kernel position whose stride step lands on it.
struct Taps {
    int n = 0;
    int k[PackedDeconvDepthwise::kMaxTaps], i[PackedDeconvDepthwise::kMaxTaps];
};

// For full-output coordinate f: kernel positions k (dilation d) with
// f - k * d = i * s for an input coordinate 0 <= i < size.
Taps taps_for(int f, int kernel, int d, int s, int size) {
    Taps t;
    for (int k = 0; k < kernel; k++) {
        const int r = f - k * d;
        if (r < 0 || r % s != 0 || r / s >= size) continue;
        t.k[t.n] = k;
        t.i[t.n] = r / s;
        t.n++;
    }
    return t;
}

}  // namespace

void PackedDeconvDepthwise::prepare(const Mat& weights, const Mat& bias, int channels, int maxk) {
    pack_depthwise_weights(weights, bias, channels, maxk, weights_, bias_);
}

void PackedDeconvDepthwise::run(const Mat& in, const ConvParams& cp, int cut_l, int cut_t, Mat& out,
                                const Option& opt) const {
    // the taps of every output column, shared by all rows and packs
    std::vector<Taps> cols(out.w);
    for (int x = 0; x < out.w; x++) cols[x] = taps_for(x + cut_l, cp.kw, cp.dw, cp.sw, in.w);
    const int maxk = cp.maxk();
    parallel_for(out.c, opt.num_threads, out.total() * maxk, [&](int q, int) {
        const float* src = static_cast<const float*>(in.data) + in.cstep * q;
        const float* k = weights_.data() + static_cast<size_t>(q) * maxk * 8;
        const __m256 bv = _mm256_loadu_ps(bias_.data() + q * 8);
        float* dst = static_cast<float*>(out.data) + out.cstep * q;
        for (int y = 0; y < out.h; y++) {
            const Taps rows = taps_for(y + cut_t, cp.kh, cp.dh, cp.sh, in.h);
            float* o = dst + static_cast<size_t>(y) * out.w * 8;
            for (int x = 0; x < out.w; x++) {
                const Taps& c = cols[x];
                __m256 acc = bv;
                for (int a = 0; a < rows.n; a++) {
                    const float* row = src + static_cast<size_t>(rows.i[a]) * in.w * 8;
                    const float* kr = k + static_cast<size_t>(rows.k[a]) * cp.kw * 8;
                    for (int b = 0; b < c.n; b++)
                        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(kr + c.k[b] * 8),
                                                               _mm256_loadu_ps(row + static_cast<size_t>(c.i[b]) * 8)));
                }
                _mm256_storeu_ps(o + static_cast<size_t>(x) * 8, acc);
            }
            cp.act.apply(o, static_cast<size_t>(out.w) * 8);
        }
    });
}

}  // namespace ncnn
