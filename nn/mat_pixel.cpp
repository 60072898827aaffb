// Conversions between 8-bit interleaved pixels and planar float Mats.
//
// Every conversion works a row at a time: a pixel format is described by the
// byte offset of each component inside a pixel, so one SSE shuffle pulls a
// component of four pixels into 32-bit lanes; the scalar tails compute the
// same integers.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Source and target formats of a pixel type; false when the type is invalid.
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

// Component names in the order R, G, B, A.
enum Component { R = 0, G = 1, B = 2, A = 3 };

// Byte offset of a component inside a pixel of `format`; -1 when the format
// has none (alpha of a 3-channel or gray pixel, which reads as 255).
int offset_of(int format, int component) {
    switch (format) {
        case Mat::PIXEL_GRAY:
            return component == A ? -1 : 0;
        case Mat::PIXEL_RGB:
            return component == A ? -1 : component;
        case Mat::PIXEL_BGR:
            return component == A ? -1 : 2 - component;
        case Mat::PIXEL_RGBA:
            return component;
        default:  // BGRA
            return component == A ? 3 : 2 - component;
    }
}

// The component that channel k of a non-gray format holds.
int component_of(int format, int k) {
    if (k == 3) return A;
    return format == Mat::PIXEL_BGR || format == Mat::PIXEL_BGRA ? 2 - k : k;
}

// A pshufb mask that moves byte `offset` of each of four consecutive pixels
// of `stride` bytes into the low byte of a 32-bit lane, zeroing the rest.
__m128i lane_mask(int offset, int stride) {
    alignas(16) int8_t m[16];
    for (int i = 0; i < 16; i++) m[i] = -1;
    for (int i = 0; i < 4; i++) m[4 * i] = static_cast<int8_t>(offset + i * stride);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// One row of pixels into the rows of the planar Mat. `offsets` gives the
// source byte of each output channel (-1: constant 255); for a gray target,
// rgb gives the offsets of R, G and B.
struct RowReader {
    int in_ch = 0;
    int out_ch = 0;
    bool gray = false;  // target is gray
    int offsets[4] = {0, 0, 0, 0};
    int rgb[3] = {0, 0, 0};

    void read(const unsigned char* p, float* const* out, int w) const {
        // four pixels per step while a 16-byte load stays inside the row
        const int vec_end = w * in_ch >= 16 ? (w * in_ch - 16) / in_ch + 1 : 0;
        int x = 0;
        if (gray) {
            const __m128i mr = lane_mask(rgb[0], in_ch), mg = lane_mask(rgb[1], in_ch), mb = lane_mask(rgb[2], in_ch);
            const __m128i wr = _mm_set1_epi32(kGrayR), wg = _mm_set1_epi32(kGrayG), wb = _mm_set1_epi32(kGrayB);
            for (; x + 4 <= vec_end; x += 4) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x * in_ch));
                __m128i s = _mm_mullo_epi32(_mm_shuffle_epi8(v, mr), wr);
                s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi8(v, mg), wg));
                s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi8(v, mb), wb));
                _mm_storeu_ps(out[0] + x, _mm_cvtepi32_ps(_mm_srli_epi32(s, 8)));
            }
            for (; x < w; x++) {
                const unsigned char* px = p + x * in_ch;
                out[0][x] = static_cast<float>((px[rgb[0]] * kGrayR + px[rgb[1]] * kGrayG + px[rgb[2]] * kGrayB) >> 8);
            }
            return;
        }
        if (in_ch == 1) {
            // gray source: every channel (but a constant alpha) is the pixel
            for (; x + 16 <= w; x += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
                const __m128i parts[4] = {v, _mm_srli_si128(v, 4), _mm_srli_si128(v, 8), _mm_srli_si128(v, 12)};
                for (int j = 0; j < 4; j++) {
                    const __m128 f = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(parts[j]));
                    for (int k = 0; k < out_ch; k++)
                        if (offsets[k] >= 0) _mm_storeu_ps(out[k] + x + 4 * j, f);
                }
            }
            for (; x < w; x++)
                for (int k = 0; k < out_ch; k++)
                    if (offsets[k] >= 0) out[k][x] = static_cast<float>(p[x]);
        } else {
            __m128i masks[4];
            for (int k = 0; k < out_ch; k++) masks[k] = lane_mask(std::max(offsets[k], 0), in_ch);
            for (; x + 4 <= vec_end; x += 4) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x * in_ch));
                for (int k = 0; k < out_ch; k++)
                    if (offsets[k] >= 0) _mm_storeu_ps(out[k] + x, _mm_cvtepi32_ps(_mm_shuffle_epi8(v, masks[k])));
            }
            for (; x < w; x++)
                for (int k = 0; k < out_ch; k++)
                    if (offsets[k] >= 0) out[k][x] = static_cast<float>(p[x * in_ch + offsets[k]]);
        }
        for (int k = 0; k < out_ch; k++)
            if (offsets[k] < 0) std::fill(out[k], out[k] + w, 255.f);
    }
};

RowReader make_reader(int from, int to) {
    RowReader r;
    r.in_ch = format_channels(from);
    r.out_ch = format_channels(to);
    r.gray = to == Mat::PIXEL_GRAY;
    for (int c = 0; c < 3; c++) r.rgb[c] = offset_of(from, c);
    if (!r.gray)
        for (int k = 0; k < r.out_ch; k++) r.offsets[k] = offset_of(from, component_of(to, k));
    return r;
}

// Bilinear resize of interleaved 8-bit pixels with 11-bit fixed-point
// weights and half-pixel centres. A row is first interpolated horizontally
// into 16-bit values (pixel * 2^11 >> 4, at most 32640), then two such rows
// vertically; the products' high halves are exactly the >> 16 of the
// integer formula.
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
    // rows padded so that the 4-value stores of the horizontal pass and the
    // 8-value loads of the vertical pass stay inside
    std::vector<int16_t> rows0(rowlen + 8), rows1(rowlen + 8);
    // interleave pattern for pmaddwd: component k of the two taps side by side
    const __m128i pair_up = channels == 3   ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                            : channels == 4 ? _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, -1, -1, -1, -1, -1, -1, -1, -1)
                                            : _mm_setzero_si128();
    const bool vector_x = next_x != 0 && (channels == 3 || channels == 4);
    // the last tap whose 8-byte load stays inside the source row
    const int row_bytes = srcw * channels;
    auto horizontal = [&](int sy, std::vector<int16_t>& out) {
        const unsigned char* s = src + static_cast<size_t>(sy) * srcstride;
        int16_t* o = out.data();
        int x = 0;
        if (vector_x) {
            for (; x < w; x++) {
                const Tap& t = xt[x];
                const int at = t.index * channels;
                if (at + 8 > row_bytes) break;  // taps only move right
                const __m128i px = _mm_cvtepu8_epi16(
                    _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + at)), pair_up));
                const __m128i wt = _mm_set1_epi32((static_cast<uint16_t>(t.a1) << 16) | static_cast<uint16_t>(t.a0));
                const __m128i v = _mm_srai_epi32(_mm_madd_epi16(px, wt), 4);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x * channels), _mm_packs_epi32(v, v));
            }
        }
        for (; x < w; x++) {
            const unsigned char* p = s + xt[x].index * channels;
            for (int k = 0; k < channels; k++)
                o[x * channels + k] = static_cast<int16_t>((p[k] * xt[x].a0 + p[k + next_x] * xt[x].a1) >> 4);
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
        const __m128i b0 = _mm_set1_epi16(yt[y].a0), b1 = _mm_set1_epi16(yt[y].a1), two = _mm_set1_epi16(2);
        unsigned char* d = dst + static_cast<size_t>(y) * rowlen;
        const int16_t* r0 = rows0.data();
        const int16_t* r1 = rows1.data();
        int i = 0;
        for (; i + 16 <= rowlen; i += 16) {
            __m128i lo = _mm_add_epi16(_mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i)), b0),
                                       _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i)), b1));
            __m128i hi =
                _mm_add_epi16(_mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i + 8)), b0),
                              _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i + 8)), b1));
            lo = _mm_srai_epi16(_mm_add_epi16(lo, two), 2);
            hi = _mm_srai_epi16(_mm_add_epi16(hi, two), 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
        }
        const int b0s = yt[y].a0, b1s = yt[y].a1;
        for (; i < rowlen; i++)
            d[i] = static_cast<unsigned char>((((b0s * r0[i]) >> 16) + ((b1s * r1[i]) >> 16) + 2) >> 2);
    }
}

// Float to 8 bits: truncated toward zero and saturated (NaN gives 0).
inline unsigned char saturate_pixel(float v) {
    if (!(v > 0.f)) return 0;
    return v >= 255.f ? 255 : static_cast<unsigned char>(static_cast<int>(v));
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
    const RowReader reader = make_reader(from, to);
    float* rows[4];
    for (int y = 0; y < h; y++) {
        for (int k = 0; k < out_ch; k++) rows[k] = m.channel(k).row(y);
        reader.read(pixels + static_cast<size_t>(y) * stride, rows, w);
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
    // Each output byte is a source channel's byte (or 255 for a missing
    // alpha); a gray target mixes the source's R, G and B bytes.
    int src_of[4] = {0, 0, 0, 0};
    int rgb[3];
    for (int k = 0; k < 3; k++) rgb[k] = std::max(offset_of(from, k), 0);
    if (to != PIXEL_GRAY)
        for (int k = 0; k < out_ch; k++) src_of[k] = offset_of(from, component_of(to, k));
    std::vector<unsigned char> bytes(static_cast<size_t>(w) * in_ch);
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.f);
    for (int y = 0; y < h; y++) {
        // the row's channels as saturated bytes, interleaved as the source format
        for (int k = 0; k < in_ch; k++) {
            const float* p = channel(k).row(y);
            unsigned char* b = bytes.data() + k;
            int x = 0;
            for (; x + 4 <= w; x += 4) {
                // max with zero first: a NaN lane takes the zero
                const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p + x), zero), top);
                alignas(16) int32_t q[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_cvttps_epi32(v));
                for (int j = 0; j < 4; j++) b[(x + j) * in_ch] = static_cast<unsigned char>(q[j]);
            }
            for (; x < w; x++) b[x * in_ch] = saturate_pixel(p[x]);
        }
        unsigned char* o = pixels + static_cast<size_t>(y) * stride;
        const unsigned char* s = bytes.data();
        if (to == PIXEL_GRAY) {
            for (int x = 0; x < w; x++, s += in_ch)
                o[x] = static_cast<unsigned char>((s[rgb[0]] * kGrayR + s[rgb[1]] * kGrayG + s[rgb[2]] * kGrayB) >> 8);
        } else {
            for (int x = 0; x < w; x++, s += in_ch, o += out_ch)
                for (int k = 0; k < out_ch; k++) o[k] = src_of[k] >= 0 ? s[src_of[k]] : 255;
        }
    }
}

}  // namespace ncnn
