// 3x3 stride-1 convolution through Winograd tiles of 2x2 and of 4x4 outputs,
// on the layer shapes of the shipped networks, one thread. The two forms run
// alternately and each figure is the fastest call of many, so a busy
// machine slows both alike; the ratio decides which form a layer takes
// (Winograd3x3::run).
//
//   winograd_bench [ROUNDS]             (default 200)
// One line per shape: "in=<c> out=<c> <w>x<h> f2_us=<x> f4_us=<y> f4/f2=<r>
// chosen/best=<q>", the last the form the layer takes by itself against the
// faster of the two (4x4 weights are prepared for every shape here; a layer
// with fewer outputs than inputs never takes 4x4 tiles).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nn/layers/convolution_winograd.h"
#include "nn/mat.h"

namespace {

void fill(float* p, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
}

double fastest_us(const ncnn::Winograd3x3& w, int tile, const ncnn::Mat& in, ncnn::Mat& out, const ncnn::Mat& bias,
                  const ncnn::Option& opt) {
    const ncnn::Pads pads{1, 1, 1, 1};
    const ncnn::Activation act;
    double best = 1e30;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        w.run(in, pads, 0.f, out, bias, act, opt, tile);
        best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const struct {
        int inch, outch, w, h;
    } shapes[] = {
        {64, 64, 80, 60}, {64, 32, 80, 60},   {64, 16, 80, 60},   {16, 16, 80, 60}, {16, 16, 40, 30}, {64, 64, 20, 15},
        {32, 32, 56, 56}, {64, 64, 28, 28},   {128, 128, 14, 14}, {256, 256, 7, 7}, {8, 8, 160, 120}, {8, 16, 56, 56},
        {32, 32, 13, 17}, {128, 128, 28, 28}, {32, 64, 112, 112}, {64, 64, 56, 56},
    };
    ncnn::Option opt;
    opt.num_threads = 1;
    for (const auto& s : shapes) {
        std::vector<float> weights(static_cast<size_t>(s.outch) * s.inch * 9);
        fill(weights.data(), weights.size(), 7);
        ncnn::Mat in(s.w, s.h, s.inch), out(s.w, s.h, s.outch), bias(s.outch);
        for (int q = 0; q < s.inch; q++) fill(in.channel(q), static_cast<size_t>(s.w) * s.h, 11 + q);
        fill(bias, s.outch, 3);
        ncnn::Winograd3x3 w;
        w.prepare(weights.data(), s.outch, s.inch, true);
        double t2 = 1e30, t4 = 1e30, chosen = 1e30;
        for (int r = 0; r < rounds / 5; r++) {
            t2 = std::min(t2, fastest_us(w, 2, in, out, bias, opt));
            t4 = std::min(t4, fastest_us(w, 4, in, out, bias, opt));
            chosen = std::min(chosen, fastest_us(w, 0, in, out, bias, opt));
        }
        std::printf("in=%d out=%d %dx%d f2_us=%.1f f4_us=%.1f f4/f2=%.2f chosen/best=%.2f\n", s.inch, s.outch, s.w, s.h,
                    t2, t4, t4 / t2, chosen / std::min(t2, t4));
    }
    return 0;
}
