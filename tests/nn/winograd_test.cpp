// Winograd 3x3 convolution against a straightforward convolution: on plain
// blobs in tiles of 2x2 and of 4x4 outputs, and on packed blobs, over shapes
// that leave part tiles, part column panels or runs, and several blocks.
#include <gtest/gtest.h>

#include <vector>

#include "nn/layers/convolution_packed_winograd.h"
#include "nn/layers/convolution_winograd.h"
#include "nn_test_support.h"

namespace {

struct Case {
    int inch, outch, w, h;
    ncnn::Pads pads;
};

// Inputs, weights and bias of a case and the convolution of them (bias,
// pad_value around the input, then the activation), in plane order.
struct Problem {
    ncnn::Mat in, bias;
    std::vector<float> weights, expected;
    int outw, outh;
};

Problem make_problem(const Case& c, float pad_value, const ncnn::Activation& act, uint32_t& seed) {
    Problem pr;
    pr.in =
        qvtest::make_mat({c.inch, c.h, c.w}, qvtest::random_values(static_cast<size_t>(c.inch) * c.h * c.w, seed++));
    pr.weights = qvtest::random_values(static_cast<size_t>(c.outch) * c.inch * 9, seed++);
    pr.bias = qvtest::make_mat({c.outch}, qvtest::random_values(c.outch, seed++));
    pr.outw = c.w + c.pads.l + c.pads.r - 2;
    pr.outh = c.h + c.pads.t + c.pads.b - 2;
    pr.expected.resize(static_cast<size_t>(c.outch) * pr.outh * pr.outw);
    for (int p = 0; p < c.outch; p++)
        for (int y = 0; y < pr.outh; y++)
            for (int x = 0; x < pr.outw; x++) {
                double s = pr.bias[p];
                for (int q = 0; q < c.inch; q++)
                    for (int k = 0; k < 9; k++) {
                        const int iy = y + k / 3 - c.pads.t, ix = x + k % 3 - c.pads.l;
                        const bool inside = iy >= 0 && iy < c.h && ix >= 0 && ix < c.w;
                        const float v = inside ? pr.in.channel(q)[static_cast<size_t>(iy) * c.w + ix] : pad_value;
                        s += static_cast<double>(pr.weights[(static_cast<size_t>(p) * c.inch + q) * 9 + k]) * v;
                    }
                float v = static_cast<float>(s);
                act.apply(&v, 1);
                pr.expected[(static_cast<size_t>(p) * pr.outh + y) * pr.outw + x] = v;
            }
    return pr;
}

// The plain form, with the activations it applies as it stores (ReLU,
// clip) and one it leaves to the layer's own code (leaky ReLU).
TEST(Winograd, BothTileSizesMatchDirectConvolution) {
    const Case cases[] = {
        {8, 8, 3, 3, {0, 0, 0, 0}},      // one output value
        {9, 7, 13, 17, {1, 1, 1, 1}},    // part tiles at the right and bottom, a part weight panel
        {16, 24, 37, 5, {0, 2, 1, 0}},   // uneven pads, one row of tiles
        {12, 8, 6, 4, {3, 3, 3, 3}},     // pads wider than the window
        {8, 16, 90, 40, {1, 1, 1, 1}},   // blocks across tile rows, a short last block
        {8, 8, 20, 11, {-1, 1, 0, -2}},  // pads that cut the input
    };
    uint32_t seed = 1;
    const float pad_value = 0.25f;
    int index = 0;
    for (const auto& c : cases) {
        ncnn::Activation act;
        act.type = index++ % 4;
        act.p0 = act.type == 3 ? -0.5f : 0.1f;
        act.p1 = 0.5f;
        const Problem pr = make_problem(c, pad_value, act, seed);
        ncnn::Winograd3x3 w;
        w.prepare(pr.weights.data(), c.outch, c.inch, true);
        for (const int tile : {2, 4})
            for (const int threads : {1, 3}) {
                ncnn::Option opt;
                opt.num_threads = threads;
                ncnn::Mat out(pr.outw, pr.outh, c.outch);
                w.run(pr.in, c.pads, pad_value, out, pr.bias, act, opt, tile);
                EXPECT_LE(qvtest::tolerance_ratio(qvtest::plane_values(out), pr.expected, 1e-4, 1e-4), 1.0)
                    << "tile " << tile << " threads " << threads << " in " << c.inch << " out " << c.outch << " " << c.w
                    << "x" << c.h << " activation " << act.type;
            }
    }
}

// The packed form, with the activations it applies itself (ReLU, clip) and
// one it leaves to the layer's own code (leaky ReLU), on one thread and on several
// (each worker its own tiles, or on small planes the tiles' input packs and
// output blocks shared out).
TEST(Winograd, PackedMatchesDirectConvolution) {
    const Case cases[] = {
        {8, 8, 3, 3, {0, 0, 0, 0}},      // one output value
        {16, 40, 13, 13, {1, 1, 1, 1}},  // odd plane, outputs in a block of 4 packs and one of 1
        {8, 16, 70, 9, {0, 2, 1, 0}},    // uneven pads, two runs of tiles, a short last one
        {24, 8, 6, 4, {3, 3, 3, 3}},     // pads wider than the window
        {8, 32, 90, 40, {1, 1, 1, 1}},   // many runs of tiles
        {64, 64, 13, 13, {1, 1, 1, 1}},  // one run, enough work to share out
    };
    uint32_t seed = 50;
    const float pad_value = -0.5f;
    int index = 0;
    for (const auto& c : cases) {
        ncnn::Activation act;
        act.type = index++ % 4;
        act.p0 = act.type == 3 ? -0.5f : 0.1f;
        act.p1 = 0.5f;
        const Problem pr = make_problem(c, pad_value, act, seed);
        ncnn::PackedWinograd3x3 w;
        w.prepare(qvtest::make_mat({static_cast<int>(pr.weights.size())}, pr.weights), pr.bias, c.outch, c.inch);
        ncnn::Mat in;
        ncnn::convert_packing(pr.in, in, 8);
        ASSERT_EQ(in.elempack, 8);
        for (const int threads : {1, 4}) {
            ncnn::Option opt;
            opt.num_threads = threads;
            ncnn::Mat out;
            out.create(pr.outw, pr.outh, c.outch / 8, 8 * sizeof(float), 8);
            ASSERT_EQ(w.run(in, c.pads, pad_value, out, act, opt), 0);
            ncnn::Mat plain;
            ncnn::convert_packing(out, plain, 1);
            EXPECT_LE(qvtest::tolerance_ratio(qvtest::plane_values(plain), pr.expected, 1e-4, 1e-4), 1.0)
                << "threads " << threads << " in " << c.inch << " out " << c.outch << " " << c.w << "x" << c.h
                << " activation " << act.type;
        }
    }
}

}  // namespace
