// Mat storage, pixel conversions, normalisation and borders.
#include <gtest/gtest.h>

#include "nn_test_support.h"

namespace {

TEST(Mat, SharingCopyingAndReshaping) {
    ncnn::Mat a(5, 3, 2);
    EXPECT_EQ(a.dims, 3);
    EXPECT_EQ(a.cstep, 16u);  // channels start on 16-byte boundaries
    // total() is cstep times the number of channels, 16 x 2 = 32, so it also counts each channel's
    // one padding float.
    EXPECT_EQ(a.total(), 32u);
    a.fill(1.f);
    // Copying the Mat shares its buffer and raises the reference count, while clone() allocates a
    // new buffer. The write to a[0] therefore shows through shared but not through copy, and the
    // count is 2, for a and shared.
    ncnn::Mat shared = a;
    ncnn::Mat copy = a.clone();
    a[0] = 7.f;
    EXPECT_EQ(shared[0], 7.f);
    EXPECT_EQ(copy[0], 1.f);
    EXPECT_EQ(*a.refcount, 2);

    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 15; i++) a.channel(q)[i] = q * 100.f + i;
    EXPECT_EQ(a.channel(1).row(2)[3], 113.f);
    const ncnn::Mat flat = a.reshape(30);  // drops the channel padding
    ASSERT_EQ(flat.w, 30);
    // With the padding dropped, flat element 15 is the first value of channel 1, 100, and not a
    // padding float.
    EXPECT_EQ(flat[15], 100.f);
    // Reshaping back restores the padded layout, and the values match plane by plane.
    const ncnn::Mat back = flat.reshape(5, 3, 2);
    EXPECT_EQ(qvtest::plane_values(back), qvtest::plane_values(a));
    // 31 is not the 30 values the Mat holds, so the reshape gives an empty Mat.
    EXPECT_TRUE(a.reshape(31).empty());
    EXPECT_TRUE(ncnn::Mat().empty());

    float outside[6] = {1, 2, 3, 4, 5, 6};
    {
        // A Mat built over outside memory has no reference count, so dropping it frees nothing.
        ncnn::Mat view(3, 2, outside);
        EXPECT_EQ(view.refcount, nullptr);
        EXPECT_EQ(view.row(1)[0], 4.f);
    }
    EXPECT_EQ(outside[5], 6.f);  // a view never frees or changes the memory
}

TEST(Mat, FromPixelsConvertsEveryPixelType) {
    // two pixels: (10, 20, 30, 40) and (200, 100, 50, 250) as R, G, B, A
    const unsigned char rgba[] = {10, 20, 30, 40, 200, 100, 50, 250};
    const unsigned char rgb[] = {10, 20, 30, 200, 100, 50};
    const unsigned char bgr[] = {30, 20, 10, 50, 100, 200};
    const unsigned char gray[] = {17, 99};
    // Fixed-point grey: the weights 77, 150 and 29 sum to 256, so shifting by 8 divides by their
    // total. For (200, 100, 50): 15400 + 15000 + 1450 = 31850, and 31850 >> 8 = 124.
    auto gray_of = [](int r, int g, int b) { return static_cast<float>((r * 77 + g * 150 + b * 29) >> 8); };
    const struct {
        const char* what;
        const unsigned char* pixels;
        int type;
        std::vector<float> planes;
    } cases[] = {
        {"RGB", rgb, ncnn::Mat::PIXEL_RGB, {10, 200, 20, 100, 30, 50}},
        {"BGR", bgr, ncnn::Mat::PIXEL_BGR, {30, 50, 20, 100, 10, 200}},
        {"RGB2BGR", rgb, ncnn::Mat::PIXEL_RGB2BGR, {30, 50, 20, 100, 10, 200}},
        {"BGR2RGB", bgr, ncnn::Mat::PIXEL_BGR2RGB, {10, 200, 20, 100, 30, 50}},
        {"RGB2GRAY", rgb, ncnn::Mat::PIXEL_RGB2GRAY, {gray_of(10, 20, 30), gray_of(200, 100, 50)}},
        {"BGR2GRAY", bgr, ncnn::Mat::PIXEL_BGR2GRAY, {gray_of(10, 20, 30), gray_of(200, 100, 50)}},
        {"GRAY", gray, ncnn::Mat::PIXEL_GRAY, {17, 99}},
        {"GRAY2RGB", gray, ncnn::Mat::PIXEL_GRAY2RGB, {17, 99, 17, 99, 17, 99}},
        {"RGBA", rgba, ncnn::Mat::PIXEL_RGBA, {10, 200, 20, 100, 30, 50, 40, 250}},
        {"RGBA2RGB", rgba, ncnn::Mat::PIXEL_RGBA2RGB, {10, 200, 20, 100, 30, 50}},
        {"RGBA2BGR", rgba, ncnn::Mat::PIXEL_RGBA2BGR, {30, 50, 20, 100, 10, 200}},
        {"RGBA2GRAY", rgba, ncnn::Mat::PIXEL_RGBA2GRAY, {gray_of(10, 20, 30), gray_of(200, 100, 50)}},
    };
    for (const auto& c : cases) {
        // Two pixels wide and one high. The planes hold, channel by channel, what the type asks
        // for: BGR read as PIXEL_BGR keeps blue first, GRAY2RGB repeats the grey value in three
        // planes, and the RGBA types either keep alpha as a fourth plane or drop it.
        const ncnn::Mat m = ncnn::Mat::from_pixels(c.pixels, c.type, 2, 1);
        EXPECT_EQ(m.w, 2) << c.what;
        EXPECT_EQ(qvtest::plane_values(m), c.planes) << c.what;
    }
    EXPECT_EQ(gray_of(200, 100, 50), 124.f);  // the fixed-point weights, not the exact ones

    // rows with padding at their ends
    const unsigned char padded[] = {1, 2, 3, 9, 9, 4, 5, 6, 9, 9};
    // The stride of 5 skips the two 9s at the end of each 3-byte row, so only 1 to 6 reach the
    // planes.
    EXPECT_EQ(qvtest::plane_values(ncnn::Mat::from_pixels(padded, ncnn::Mat::PIXEL_RGB, 1, 2, 5)),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // An unknown type such as 99, or a null pointer, gives an empty Mat.
    EXPECT_TRUE(ncnn::Mat::from_pixels(padded, 99, 1, 2).empty());
    EXPECT_TRUE(ncnn::Mat::from_pixels(nullptr, ncnn::Mat::PIXEL_RGB, 1, 2).empty());
}

TEST(Mat, FromPixelsResizeIsBilinear) {
    const int w = 13, h = 9, tw = 7, th = 11;
    std::vector<unsigned char> pixels(w * h * 3);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<unsigned char>((i * 37) % 251);
    const ncnn::Mat m = ncnn::Mat::from_pixels_resize(pixels.data(), ncnn::Mat::PIXEL_RGB2BGR, w, h, tw, th);
    ASSERT_EQ(m.w, tw);
    ASSERT_EQ(m.h, th);
    ASSERT_EQ(m.c, 3);
    // Reference sampling along one axis. Centres are at (i + 0.5) * n / out - 0.5, clamped to [0,
    // n - 1]. i0 is capped at n - 2 so that i0 + 1 is still inside, and f may then reach 1 at the
    // last pixel; n must be at least 2.
    auto axis = [](int i, int n, int out, int& i0, float& f) {
        float x = std::min(std::max((i + 0.5f) * n / out - 0.5f, 0.f), float(n - 1));
        i0 = std::min(static_cast<int>(x), n - 2);
        f = x - i0;
    };
    for (int k = 0; k < 3; k++)
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) {
                int x0, y0;
                float fx, fy;
                axis(x, w, tw, x0, fx);
                axis(y, h, th, y0, fy);
                // RGB2BGR reverses the channel order, so output channel k reads source byte 2 - k
                // of each pixel.
                auto px = [&](int yy, int xx) { return static_cast<float>(pixels[(yy * w + xx) * 3 + (2 - k)]); };
                const float ref = (1 - fy) * ((1 - fx) * px(y0, x0) + fx * px(y0, x0 + 1)) +
                                  fy * ((1 - fx) * px(y0 + 1, x0) + fx * px(y0 + 1, x0 + 1));
                // The tolerance of just over 1 allows for rounding in the 8-bit intermediate.
                EXPECT_NEAR(m.channel(k).row(y)[x], ref, 1.01f) << k << " " << y << " " << x;  // 8-bit intermediate
            }
    // same size: the pixels unchanged
    EXPECT_EQ(qvtest::plane_values(ncnn::Mat::from_pixels_resize(pixels.data(), ncnn::Mat::PIXEL_RGB, w, h, w, h)),
              qvtest::plane_values(ncnn::Mat::from_pixels(pixels.data(), ncnn::Mat::PIXEL_RGB, w, h)));
    // a single source pixel fills the whole target
    const unsigned char one[] = {5, 6, 7};
    // A 1x1 pixel resized to 4x3 gives 12 copies of each channel value, plane after plane.
    const ncnn::Mat big = ncnn::Mat::from_pixels_resize(one, ncnn::Mat::PIXEL_RGB, 1, 1, 4, 3);
    EXPECT_EQ(qvtest::plane_values(big), (std::vector<float>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6,
                                                             6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
}

// Whole rows at sizes where the vectorised loops and their scalar tails
// both run, against the integer formulas value by value: every format pair
// read at its byte offsets, and the 11-bit fixed-point bilinear resize
// (up and down, padded source rows).
TEST(Mat, PixelRowsMatchTheIntegerFormulasAtEverySize) {
    // Formats numbered 4 and up count as four-channel, which the RGBA and BGRA entries rely on.
    auto channels = [](int format) { return format == ncnn::Mat::PIXEL_GRAY ? 1 : format >= 4 ? 4 : 3; };
    // byte offset of R, G, B, A in a pixel of each format (-1: none, reads 255)
    auto offset = [](int format, int k) {
        const int rgb[] = {0, 1, 2, -1}, bgr[] = {2, 1, 0, -1}, rgba[] = {0, 1, 2, 3}, bgra[] = {2, 1, 0, 3};
        switch (format) {
            case ncnn::Mat::PIXEL_RGB:
                return rgb[k];
            case ncnn::Mat::PIXEL_BGR:
                return bgr[k];
            case ncnn::Mat::PIXEL_RGBA:
                return rgba[k];
            case ncnn::Mat::PIXEL_BGRA:
                return bgra[k];
            default:
                // Grey reads its one byte for R, G and B and has no alpha.
                return k == 3 ? -1 : 0;
        }
    };
    // The expected value of output channel k for one source pixel. Grey outputs use the 77/150/29
    // fixed-point sum, BGR and BGRA outputs reverse the first three channels while alpha stays at
    // index 3, and a source without alpha reads 255.
    auto expected = [&](const unsigned char* px, int from, int to, int k) {
        auto comp = [&](int c) { return offset(from, c) < 0 ? 255 : px[offset(from, c)]; };
        if (to == ncnn::Mat::PIXEL_GRAY) return (comp(0) * 77 + comp(1) * 150 + comp(2) * 29) >> 8;
        const int order = to == ncnn::Mat::PIXEL_BGR || to == ncnn::Mat::PIXEL_BGRA ? (k == 3 ? 3 : 2 - k) : k;
        return comp(order);
    };
    const int formats[] = {ncnn::Mat::PIXEL_RGB, ncnn::Mat::PIXEL_BGR, ncnn::Mat::PIXEL_GRAY, ncnn::Mat::PIXEL_RGBA,
                           ncnn::Mat::PIXEL_BGRA};
    for (int w : {5, 6, 21, 37})
        for (int from : formats)
            for (int to : formats) {
                // Three padding bytes end each row, so a conversion has to follow the stride
                // instead of assuming packed rows.
                const int in = channels(from), h = 3, stride = w * in + 3;
                std::vector<unsigned char> px(static_cast<size_t>(stride) * h);
                // Adjacent bytes differ by 97 modulo 256, so a read from the wrong byte or channel
                // changes the value.
                for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(i * 97 + 13);
                const ncnn::Mat m =
                    ncnn::Mat::from_pixels(px.data(), from | (to << ncnn::Mat::PIXEL_CONVERT_SHIFT), w, h, stride);
                ASSERT_EQ(m.c, channels(to));
                // Mismatches are counted rather than asserted one by one, so each failing size and
                // pair gives one message.
                int wrong = 0;
                for (int k = 0; k < m.c; k++)
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            wrong += m.channel(k).row(y)[x] != expected(&px[y * stride + x * in], from, to, k);
                EXPECT_EQ(wrong, 0) << "w=" << w << " from " << from << " to " << to;
            }

    // resize: taps with 11-bit weights at half-pixel centres, rows kept as
    // (p * a0 + q * a1) >> 4, then ((b0 * r0) >> 16) + ((b1 * r1) >> 16) + 2 >> 2
    auto taps = [](int n_src, int n_dst, std::vector<int>& index, std::vector<int>& a1) {
        // For each target index, records the left source index and the right tap's weight in units
        // of 1/2048. Below 0 it clamps to the first pixel with weight 0; at or past the last pixel
        // it uses n_src - 2 with weight 1, or index 0 with weight 0 for a one-pixel source. For 41
        // to 17 and i = 0: f = 0.5 * 41 / 17 - 0.5 = 0.706, s = 0, and the weight is
        // lround(1445.6) = 1446.
        for (int i = 0; i < n_dst; i++) {
            float f = static_cast<float>((i + 0.5) * n_src / n_dst - 0.5);
            int s = static_cast<int>(std::floor(f));
            f -= s;
            if (s < 0) s = 0, f = 0.f;
            if (s >= n_src - 1) s = std::max(n_src - 2, 0), f = n_src == 1 ? 0.f : 1.f;
            index.push_back(s);
            a1.push_back(static_cast<int>(std::lround(f * 2048)));
        }
    };
    const struct {
        int w, h, tw, th, format;
    } sizes[] = {
        {41, 23, 17, 9, ncnn::Mat::PIXEL_RGB},    {17, 9, 41, 23, ncnn::Mat::PIXEL_RGBA},
        {64, 3, 30, 5, ncnn::Mat::PIXEL_GRAY},    {3, 40, 29, 7, ncnn::Mat::PIXEL_BGR},
        {160, 120, 64, 48, ncnn::Mat::PIXEL_RGB},
    };
    for (const auto& c : sizes) {
        // Five padding bytes per source row test the stride argument of from_pixels_resize.
        const int in = channels(c.format), stride = c.w * in + 5;
        std::vector<unsigned char> px(static_cast<size_t>(stride) * c.h);
        for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>((i * 131 + i / 7) % 256);
        const ncnn::Mat m = ncnn::Mat::from_pixels_resize(px.data(), c.format, c.w, c.h, stride, c.tw, c.th);
        ASSERT_EQ(m.w, c.tw);
        std::vector<int> xi, xa, yi, ya;
        taps(c.w, c.tw, xi, xa);
        taps(c.h, c.th, yi, ya);
        // With a single column or row the second tap's offset is 0, so both taps read the same
        // pixel.
        const int next_x = c.w > 1 ? in : 0, next_y = c.h > 1 ? stride : 0;
        int wrong = 0;
        for (int k = 0; k < in; k++)
            for (int y = 0; y < c.th; y++)
                for (int x = 0; x < c.tw; x++) {
                    const unsigned char* p = &px[yi[y] * stride + xi[x] * in + k];
                    // Horizontal pass: 11-bit weights on 8-bit pixels, shifted right by 4, keep
                    // each row value at or below 255 x 2048 >> 4 = 32640.
                    const int r0 = (p[0] * (2048 - xa[x]) + p[next_x] * xa[x]) >> 4;
                    const int r1 = (p[next_y] * (2048 - xa[x]) + p[next_y + next_x] * xa[x]) >> 4;
                    // Vertical pass: each product is shifted right by 16, leaving 11 + 11 - 4 - 16
                    // = 2 extra bits, and adding 2 before the final shift by 2 rounds them off.
                    // With r0 = 32640 and ya = 0: 2048 x 32640 >> 16 = 1020, and (1020 + 2) >> 2 =
                    // 255.
                    const int v = ((((2048 - ya[y]) * r0) >> 16) + ((ya[y] * r1) >> 16) + 2) >> 2;
                    wrong += m.channel(k).row(y)[x] != static_cast<float>(v);
                }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " to " << c.tw << "x" << c.th;
    }
}

// The three planes are {-5, 12.7}, {300, 40} and {7, 255.9}. Interleaved RGB output saturates -5
// to 0 and 300 to 255 and turns 12.7 into 12, dropping the fraction. RGB2BGR writes the planes in
// reverse order within each pixel.
TEST(Mat, ToPixelsSaturatesAndConverts) {
    ncnn::Mat m = qvtest::make_mat({3, 1, 2}, {-5.f, 12.7f, 300.f, 40.f, 7.f, 255.9f});
    unsigned char out[6];
    m.to_pixels(out, ncnn::Mat::PIXEL_RGB);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0, 255, 7, 12, 40, 255}));
    m.to_pixels(out, ncnn::Mat::PIXEL_RGB2BGR);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{7, 255, 0, 255, 40, 12}));
}

// Two channels, {10, 20} and {30, 40}. Each channel has its mean subtracted and is then multiplied
// by its norm: (10 - 5) x 0.5 = 2.5 and (30 - 10) x 2 = 40. A null array skips its step.
TEST(Mat, SubstractMeanNormalize) {
    const std::vector<float> v = {10, 20, 30, 40};
    const float mean[] = {5, 10}, norm[] = {0.5f, 2.f};
    ncnn::Mat both = qvtest::make_mat({2, 1, 2}, v), only_mean = both.clone(), only_norm = both.clone(),
              neither = both.clone();
    both.substract_mean_normalize(mean, norm);
    only_mean.substract_mean_normalize(mean, nullptr);
    only_norm.substract_mean_normalize(nullptr, norm);
    neither.substract_mean_normalize(nullptr, nullptr);
    EXPECT_EQ(qvtest::plane_values(both), (std::vector<float>{2.5f, 7.5f, 40, 60}));
    EXPECT_EQ(qvtest::plane_values(only_mean), (std::vector<float>{5, 15, 20, 30}));
    EXPECT_EQ(qvtest::plane_values(only_norm), (std::vector<float>{5, 10, 60, 80}));
    EXPECT_EQ(qvtest::plane_values(neither), v);
}

TEST(Mat, CopyMakeBorder) {
    const ncnn::Mat src = qvtest::make_mat({2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ncnn::Mat dst;
    // Border widths are given as top, bottom, left, right: 1, 0, 2, 1 turn each 3x2 plane into a
    // 6x3 plane with -1 around the values.
    ncnn::copy_make_border(src, dst, 1, 0, 2, 1, ncnn::BORDER_CONSTANT, -1.f);
    ASSERT_EQ(dst.w, 6);
    ASSERT_EQ(dst.h, 3);
    ASSERT_EQ(dst.c, 2);
    EXPECT_EQ(qvtest::plane_values(dst),
              (std::vector<float>{-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, -1, -1, -1, 4,  5,  6,  -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, 7, 8, 9, -1, -1, -1, 10, 11, 12, -1}));
    // Replicate copies the nearest edge value, here one column on the left and one row below, on
    // the first plane alone.
    ncnn::copy_make_border(src.channel(0), dst, 0, 1, 1, 0, ncnn::BORDER_REPLICATE, 0.f);
    EXPECT_EQ(qvtest::plane_values(dst), (std::vector<float>{1, 1, 2, 3, 4, 4, 5, 6, 4, 4, 5, 6}));
    // A negative width gives an empty result.
    ncnn::copy_make_border(src, dst, 0, 0, -1, 0, ncnn::BORDER_CONSTANT, 0.f);
    EXPECT_TRUE(dst.empty());
}

// Sizes from network files: beyond the limits a blob is refused, never
// allocated with a wrapped size.
TEST(Mat, SizesBeyondTheLimitsGiveEmptyBlobs) {
    const struct {
        int w, h, c;
    } too_large[] = {
        {1 << 28, 1, 1},        // one axis
        {1 << 14, 1 << 14, 1},  // one plane
        {1 << 12, 1 << 12, 1 << 12},
        {2147483647, 2147483647, 2147483647},
        {65536, 65536, 65536},  // wraps to zero in 64 bits
    };
    // Each shape crosses one of the limits its label names; 1 << 12 on all three axes, for
    // instance, is 2^36 values.
    for (const auto& t : too_large) {
        ncnn::Mat m(t.w, t.h, t.c);
        EXPECT_TRUE(m.empty()) << t.w << " x " << t.h << " x " << t.c;
    }
    EXPECT_TRUE(ncnn::Mat(1 << 28).empty());
    EXPECT_TRUE(ncnn::Mat(1 << 14, 1 << 14).empty());

    const ncnn::Mat values(4096);
    // 69632 * 858001 * 308761441 is 4096 modulo 2^64
    EXPECT_TRUE(values.reshape(69632, 858001, 308761441).empty());
    // 131072 x 131072 is beyond the plane size that 1 << 14 squared already exceeds, whatever the
    // value count.
    EXPECT_TRUE(values.reshape(65536 * 2, 65536 * 2).empty());
    // 16 x 16 x 16 = 4096 matches the values held and is within every limit, so this reshape
    // succeeds.
    EXPECT_EQ(values.reshape(16, 16, 16).c, 16);

    ncnn::Mat dst;
    // Left and right borders of 2147483647 each would make the int width 10 + 2 x 2147483647
    // overflow, so the result must be empty.
    ncnn::copy_make_border(ncnn::Mat(10, 10), dst, 0, 0, 2147483647, 2147483647, ncnn::BORDER_CONSTANT, 0.f);
    EXPECT_TRUE(dst.empty());
}

}  // namespace
