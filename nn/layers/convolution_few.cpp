/*
 * Computes a 1x1 convolution between plain blobs of a few channels, cutting the output into tasks
 * of one output channel by up to 4096 pixels. Each task broadcasts that channel's weights once,
 * sums the bias and the weighted input planes eight pixels at a time with a scalar tail, and
 * applies the activation only to its own range.
 */
#include "nn/layers/convolution_few.h"

#include <immintrin.h>

#include <algorithm>

#include "nn/parallel.h"

namespace ncnn {

namespace {

// Pixels per task: a few cache pages of every plane.
constexpr int kPixelsPerTask = 4096;

}  // namespace

void FewChannels1x1::run(const Mat& in, const float* weights, const Mat& bias, const Activation& act, Mat& out,
                         const Option& opt) {
    const int inch = in.c, outch = out.c;
    const size_t n = static_cast<size_t>(in.w) * in.h;
    const int chunks = static_cast<int>((n + kPixelsPerTask - 1) / kPixelsPerTask);
    // Output channels vary fastest: with 4 output channels, task 5 is channel 1 of pixel chunk 1,
    // pixels 4096 to 8191.
    parallel_for(chunks * outch, opt.num_threads, n * inch * outch, [&](int task, int) {
        const int p = task % outch;
        const size_t i0 = static_cast<size_t>(task / outch) * kPixelsPerTask;
        const size_t i1 = std::min(n, i0 + kPixelsPerTask);
        const float b = bias.empty() ? 0.f : bias[p];
        const float* w = weights + static_cast<size_t>(p) * inch;
        __m256 wv[kMaxChannels];
        const float* src[kMaxChannels];
        for (int q = 0; q < inch; q++) {
            wv[q] = _mm256_set1_ps(w[q]);
            src[q] = static_cast<const float*>(in.data) + in.cstep * q;
        }
        float* o = static_cast<float*>(out.data) + out.cstep * p;
        size_t i = i0;
        for (; i + 8 <= i1; i += 8) {
            __m256 acc = _mm256_set1_ps(b);
            for (int q = 0; q < inch; q++) acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[q], _mm256_loadu_ps(src[q] + i)));
            _mm256_storeu_ps(o + i, acc);
        }
        // Leftover pixels: a 4099-pixel plane's second chunk has 3, all summed here.
        for (; i < i1; i++) {
            float acc = b;
            for (int q = 0; q < inch; q++) acc += w[q] * src[q][i];
            o[i] = acc;
        }
        act.apply(o + i0, i1 - i0);
    });
}

}  // namespace ncnn
