// Conversions between 8-bit interleaved pixels and planar float Mats.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/mat.h"

namespace ncnn {

namespace {

int format_channels(int format) {
    switch (format) {
        case Mat::PIXEL_RGB:
        case Mat::PIXEL_BGR:
            return 3;
        case Mat::PIXEL_GRAY:
            return 1;
        case Mat::PIXEL_RGBA:
        case Mat::PIXEL_BGRA:
            return 4;
        default:
            return 0;
    }
}

// Source and target formats of a pixel type; 0 when the type is invalid.
bool split_type(int type, int& from, int& to) {
    from = type & Mat::PIXEL_FORMAT_MASK;
    to = (static_cast<unsigned>(type) & Mat::PIXEL_CONVERT_MASK) >> Mat::PIXEL_CONVERT_SHIFT;
    if (to == 0) to = from;
    return format_channels(from) != 0 && format_channels(to) != 0;
}

// Fixed-point luma weights (sum 256).
constexpr int kGrayR = 77;
constexpr int kGrayG = 150;
constexpr int kGrayB = 29;

struct Rgba {
    int r, g, b, a;
};

Rgba read_pixel(const unsigned char* p, int format) {
    switch (format) {
        case Mat::PIXEL_RGB:
            return {p[0], p[1], p[2], 255};
        case Mat::PIXEL_BGR:
            return {p[2], p[1], p[0], 255};
        case Mat::PIXEL_GRAY:
            return {p[0], p[0], p[0], 255};
        case Mat::PIXEL_RGBA:
            return {p[0], p[1], p[2], p[3]};
        default:
            return {p[2], p[1], p[0], p[3]};
    }
}

// Component k of a pixel in the given format.
int component(const Rgba& px, int format, int k) {
    switch (format) {
        case Mat::PIXEL_GRAY:
            return (px.r * kGrayR + px.g * kGrayG + px.b * kGrayB) >> 8;
        case Mat::PIXEL_RGB:
        case Mat::PIXEL_RGBA:
            return k == 0 ? px.r : k == 1 ? px.g : k == 2 ? px.b : px.a;
        default:
            return k == 0 ? px.b : k == 1 ? px.g : k == 2 ? px.r : px.a;
    }
}

// Bilinear resize of interleaved 8-bit pixels with 11-bit fixed-point
// weights and half-pixel centres.
void resize_bilinear(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w, int h,
                     int channels) {
    constexpr int kBits = 11;
    constexpr int kOne = 1 << kBits;
    struct Tap {
        int index;
        short a0, a1;
    };
    auto taps = [&](int n_src, int n_dst) {
        std::vector<Tap> t(n_dst);
        const double scale = static_cast<double>(n_src) / n_dst;
        for (int i = 0; i < n_dst; i++) {
            float f = static_cast<float>((i + 0.5) * scale - 0.5);
            int s = static_cast<int>(std::floor(f));
            f -= s;
            if (s < 0) {
                s = 0;
                f = 0.f;
            }
            if (s >= n_src - 1) {
                s = std::max(n_src - 2, 0);
                f = n_src == 1 ? 0.f : 1.f;
            }
            const int a1 = std::min(std::max(static_cast<int>(std::lround(f * kOne)), 0), kOne);
            t[i] = {s, static_cast<short>(kOne - a1), static_cast<short>(a1)};
        }
        return t;
    };
    const std::vector<Tap> xt = taps(srcw, w);
    const std::vector<Tap> yt = taps(srch, h);
    const int next_x = srcw > 1 ? channels : 0;
    const int rowlen = w * channels;
    std::vector<int> rows0(rowlen), rows1(rowlen);
    auto horizontal = [&](int sy, std::vector<int>& out) {
        const unsigned char* s = src + static_cast<size_t>(sy) * srcstride;
        for (int x = 0; x < w; x++) {
            const unsigned char* p = s + xt[x].index * channels;
            for (int k = 0; k < channels; k++)
                out[x * channels + k] = (p[k] * xt[x].a0 + p[k + next_x] * xt[x].a1) >> 4;
        }
    };
    int loaded0 = -1, loaded1 = -1;
    for (int y = 0; y < h; y++) {
        const int sy0 = yt[y].index;
        const int sy1 = srch > 1 ? sy0 + 1 : sy0;
        if (loaded0 != sy0) {
            if (loaded1 == sy0)
                rows0.swap(rows1), std::swap(loaded0, loaded1);
            else
                horizontal(sy0, rows0), loaded0 = sy0;
        }
        if (loaded1 != sy1) horizontal(sy1, rows1), loaded1 = sy1;
        const int b0 = yt[y].a0, b1 = yt[y].a1;
        unsigned char* d = dst + static_cast<size_t>(y) * rowlen;
        for (int i = 0; i < rowlen; i++)
            d[i] = static_cast<unsigned char>((((b0 * rows0[i]) >> 16) + ((b1 * rows1[i]) >> 16) + 2) >> 2);
    }
}

}  // namespace

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h) {
    int from, to;
    if (!split_type(type, from, to)) return Mat();
    return from_pixels(pixels, type, w, h, w * format_channels(from));
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, int stride) {
    int from, to;
    if (!pixels || w <= 0 || h <= 0 || !split_type(type, from, to)) return Mat();
    const int in_ch = format_channels(from);
    const int out_ch = format_channels(to);
    if (stride < w * in_ch) return Mat();
    Mat m(w, h, out_ch);
    if (m.empty()) return m;
    for (int y = 0; y < h; y++) {
        const unsigned char* p = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++, p += in_ch) {
            const Rgba px = read_pixel(p, from);
            for (int k = 0; k < out_ch; k++) m.channel(k).row(y)[x] = static_cast<float>(component(px, to, k));
        }
    }
    return m;
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width, int target_height) {
    int from, to;
    if (!split_type(type, from, to)) return Mat();
    return from_pixels_resize(pixels, type, w, h, w * format_channels(from), target_width, target_height);
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                            int target_height) {
    int from, to;
    if (!pixels || w <= 0 || h <= 0 || target_width <= 0 || target_height <= 0 || !split_type(type, from, to))
        return Mat();
    const int in_ch = format_channels(from);
    if (stride < w * in_ch) return Mat();
    if (w == target_width && h == target_height) return from_pixels(pixels, type, w, h, stride);
    std::vector<unsigned char> resized(static_cast<size_t>(target_width) * target_height * in_ch);
    resize_bilinear(pixels, w, h, stride, resized.data(), target_width, target_height, in_ch);
    return from_pixels(resized.data(), type, target_width, target_height, target_width * in_ch);
}

void Mat::to_pixels(unsigned char* pixels, int type) const {
    int from, to;
    if (!split_type(type, from, to)) return;
    to_pixels(pixels, type, w * format_channels(to));
}

void Mat::to_pixels(unsigned char* pixels, int type, int stride) const {
    int from, to;
    if (!pixels || empty() || !split_type(type, from, to)) return;
    const int in_ch = format_channels(from);
    const int out_ch = format_channels(to);
    if (c < in_ch || stride < w * out_ch) return;
    auto saturate = [](float v) { return static_cast<unsigned char>(std::min(std::max(static_cast<int>(v), 0), 255)); };
    unsigned char px[4];
    for (int y = 0; y < h; y++) {
        unsigned char* o = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; x++, o += out_ch) {
            for (int k = 0; k < in_ch; k++) px[k] = saturate(channel(k).row(y)[x]);
            const Rgba value = read_pixel(px, from);
            for (int k = 0; k < out_ch; k++) o[k] = static_cast<unsigned char>(component(value, to, k));
        }
    }
}

}  // namespace ncnn
