// Winograd 3x3 convolution in tiles of 2x2 and of 4x4 outputs against a
// straightforward convolution, over shapes that leave part tiles, part
// column panels and several blocks of tile rows.
#include <gtest/gtest.h>

#include <vector>

#include "nn/layers/convolution_winograd.h"
#include "nn_test_support.h"

namespace {

TEST(Winograd, BothTileSizesMatchDirectConvolution) {
    const struct {
        int inch, outch, w, h;
        ncnn::Pads pads;
    } cases[] = {
        {8, 8, 3, 3, {0, 0, 0, 0}},     // one output value
        {9, 7, 13, 17, {1, 1, 1, 1}},   // part tiles at the right and bottom, a part weight panel
        {16, 24, 37, 5, {0, 2, 1, 0}},  // uneven pads, one row of tiles
        {12, 8, 6, 4, {3, 3, 3, 3}},    // pads wider than the window
        {8, 16, 90, 40, {1, 1, 1, 1}},  // several blocks of tile rows, a short last block
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        const ncnn::Mat in = nntest::make_mat({c.inch, c.h, c.w},
                                              nntest::random_values(static_cast<size_t>(c.inch) * c.h * c.w, seed++));
        const std::vector<float> weights = nntest::random_values(static_cast<size_t>(c.outch) * c.inch * 9, seed++);
        const ncnn::Mat bias = nntest::make_mat({c.outch}, nntest::random_values(c.outch, seed++));
        const float pad_value = 0.25f;
        const int outw = c.w + c.pads.l + c.pads.r - 2, outh = c.h + c.pads.t + c.pads.b - 2;
        std::vector<float> expected(static_cast<size_t>(c.outch) * outh * outw);
        for (int p = 0; p < c.outch; p++)
            for (int y = 0; y < outh; y++)
                for (int x = 0; x < outw; x++) {
                    double s = bias[p];
                    for (int q = 0; q < c.inch; q++)
                        for (int k = 0; k < 9; k++) {
                            const int iy = y + k / 3 - c.pads.t, ix = x + k % 3 - c.pads.l;
                            const bool inside = iy >= 0 && iy < c.h && ix >= 0 && ix < c.w;
                            const float v = inside ? in.channel(q)[static_cast<size_t>(iy) * c.w + ix] : pad_value;
                            s += static_cast<double>(weights[(static_cast<size_t>(p) * c.inch + q) * 9 + k]) * v;
                        }
                    expected[(static_cast<size_t>(p) * outh + y) * outw + x] = static_cast<float>(s);
                }
        ncnn::Winograd3x3 w;
        w.prepare(weights.data(), c.outch, c.inch, true);
        for (const int tile : {2, 4})
            for (const int threads : {1, 3}) {
                ncnn::Option opt;
                opt.num_threads = threads;
                ncnn::Mat out(outw, outh, c.outch);
                w.run(in, c.pads, pad_value, out, bias, ncnn::Activation(), opt, tile);
                EXPECT_LE(nntest::tolerance_ratio(nntest::plane_values(out), expected, 1e-4, 1e-4), 1.0)
                    << "tile " << tile << " threads " << threads << " in " << c.inch << " out " << c.outch << " " << c.w
                    << "x" << c.h;
            }
    }
}

}  // namespace
