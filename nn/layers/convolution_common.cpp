#include "nn/layers/convolution_common.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace ncnn {

int ConvParams::load(const ParamDict& pd, bool with_group, bool transposed) {
    num_output = pd.get(0, 0);
    kw = pd.get(1, 0);
    kh = pd.get(11, kw);
    dw = pd.get(2, 1);
    dh = pd.get(12, dw);
    sw = pd.get(3, 1);
    sh = pd.get(13, sw);
    pl = pd.get(4, 0);
    pr = pd.get(15, pl);
    pt = pd.get(14, pl);
    pb = pd.get(16, pt);
    bias_term = pd.get(5, 0);
    weight_data_size = pd.get(6, 0);
    group = with_group ? pd.get(7, 1) : 1;
    // the transposed layers give 18 and 19 to the output padding (read by
    // the layer) and have neither a pad value nor 8-bit weights
    if (!transposed) {
        pad_value = pd.get(18, 0.f);
        int8_scale_term = pd.get(8, 0);
    }
    // weights from a blob are not supported
    if (pd.get(transposed ? 28 : 19, 0) != 0) return -1;
    if (!act.set(pd.get(9, 0), pd.get(10, Mat()))) return -1;
    if (num_output <= 0 || kw <= 0 || kh <= 0 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || group <= 0) return -1;
    // bounds no real network comes near; they keep every size derived from
    // these values (kernel area, extent) inside int
    if (!all_within(1, kMaxLayerExtent, kw, kh, dw, dh, sw, sh)) return -1;
    if (num_output % group != 0 || weight_data_size <= 0 || inch_per_group() == 0) return -1;
    for (int p : {pl, pr, pt, pb})
        if ((p < 0 || p > kMaxLayerExtent) && !is_same_marker(p)) return -1;
    pads = read_pads(pl, pr, pt, pb, transposed ? PadMarkers::ANY : PadMarkers::ALL_FOUR);
    return 0;
}

int ConvParams::load_weights(const ModelBin& mb, Mat& weights, Mat& bias) const {
    weights = mb.load(weight_data_size, 0);
    if (weights.empty()) return -1;
    if (bias_term) {
        bias = mb.load(num_output, 1);
        if (bias.empty()) return -1;
    }
    if (int8_scale_term) {
        const Mat scales = mb.load(num_output, 1);
        const Mat input_scale = mb.load(1, 1);
        if (scales.empty() || input_scale.empty()) return -1;
        if (int8_scale_term > 100 && mb.load(1, 1).empty()) return -1;
        Mat w = weights.clone();
        if (w.empty()) return -1;
        const int per_output = weight_data_size / num_output;
        for (int p = 0; p < num_output; p++)
            for (int i = 0; i < per_output; i++)
                w[static_cast<size_t>(p) * per_output + i] /= scales[p] == 0.f ? 1.f : scales[p];
        weights = w;
    }
    return 0;
}

bool plane_sizes(const Mat& b, int& w, int& h, int& c) {
    if (b.dims < 1 || b.dims > 4 || (b.dims == 4 && b.d != 1)) return false;
    w = b.w;
    h = b.dims >= 2 ? b.h : 1;
    c = b.dims >= 3 ? b.c : 1;
    return true;
}

int as_planes(const Mat& b, Mat& planes, const std::string& type) {
    int w, h, c;
    if (!plane_sizes(b, w, h, c))
        return refuse(
            "a {}-D input ({} x {} x {} x {}, w x h x d x c): {} convolves planes of w x h and has no depth axis",
            b.dims, b.w, b.h, b.d, b.c, type);
    if (b.dims == 3) {
        planes = b;
        return 0;
    }
    if (b.dims == 4) {
        // one depth slice: the channels are planes already
        planes = b;
        planes.dims = 3;
        return 0;
    }
    planes = b.reshape(w, h, 1);
    return planes.empty() ? -100 : 0;
}

int refuse_channels(const Mat& b, int64_t channels, int want, int group) {
    const char* rank = b.dims == 1   ? " (a 1-D input is one channel of w x 1)"
                       : b.dims == 2 ? " (a 2-D input is one channel of w x h)"
                                     : "";
    const char* unit = channels == 1 ? "channel" : "channels";
    if (group > 1)
        return refuse("the input has {} {}{}; the weights (6=) take {}: {} groups (7=) of {}", channels, unit, rank,
                      want, group, want / group);
    return refuse("the input has {} {}{}; the weights (6=) take {}", channels, unit, rank, want);
}

Pads input_pads(const Mat& in, const ConvParams& cp, bool row) {
    Pads p = cp.pads.same == SameRule::NONE ? cp.pads.fixed
                                            : same_pads(in.w, in.h, cp.ext_w(), cp.ext_h(), cp.sw, cp.sh, cp.pads.same);
    if (row) p.t = p.b = 0;
    return p;
}

namespace {

// d[i] = r[2 * i] for i < n, reading nothing past r[2 * n - 2].
void gather_even(const float* r, float* d, int n) {
    int i = 0;
    for (; i + 8 < n; i += 8) {
        const __m256 v0 = _mm256_loadu_ps(r + 2 * i), v1 = _mm256_loadu_ps(r + 2 * i + 8);
        const __m256 lo = _mm256_permute2f128_ps(v0, v1, 0x20), hi = _mm256_permute2f128_ps(v0, v1, 0x31);
        _mm256_storeu_ps(d + i, _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    }
    for (; i < n; i++) d[i] = r[2 * i];
}

// d[i] = r[4 * i] for i < n, reading nothing past r[4 * n - 4].
void gather_quarter(const float* r, float* d, int n) {
    int i = 0;
    for (; i + 9 <= n; i += 8) {
        const float* p = r + 4 * i;
        // columns 0 and 8 of every 16 values, then 0, 8, 16, 24 of 32 in
        // 128-bit halves: [r0 r8 r16 r24 | r4 r12 r20 r28]
        const __m256 a = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(0, 0, 0, 0));
        const __m256 b = _mm256_shuffle_ps(_mm256_loadu_ps(p + 16), _mm256_loadu_ps(p + 24), _MM_SHUFFLE(0, 0, 0, 0));
        const __m256 c = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 swapped = _mm256_permute2f128_ps(c, c, 0x01);
        const __m256 lo = _mm256_unpacklo_ps(c, swapped), hi = _mm256_unpackhi_ps(c, swapped);
        _mm256_storeu_ps(d + i, _mm256_permute2f128_ps(lo, hi, 0x20));
    }
    for (; i < n; i++) d[i] = r[4 * i];
}

// Writes one padded row in the phased layout: phase f (planes `step` floats
// apart) gets padded columns f, f + s, ... of `row` with `pad_l` values
// before it, `value` outside the row and everywhere when row is null.
void write_phased_row(const float* row, int w, int pad_l, float value, int s, int phase_w, float* dst, size_t step) {
    for (int f = 0; f < s; f++) {
        float* d = dst + step * f;
        if (!row) {
            std::fill(d, d + phase_w, value);
            continue;
        }
        // phase column i reads source column i * s + f - left pad
        const int first = std::min(std::max((pad_l - f + s - 1) / s, 0), phase_w);
        // a phase past the last source column (stride wider than the
        // input) reads nothing: division would round its -1 up to 0
        const int span = w - 1 + pad_l - f;
        const int last = span < 0 ? first : std::min(std::max(span / s + 1, first), phase_w);
        std::fill(d, d + first, value);
        const float* r = row + (first * s + f - pad_l);
        if (s == 1)
            std::memcpy(d + first, r, (last - first) * sizeof(float));
        else if (s == 2)
            gather_even(r, d + first, last - first);
        else if (s == 4)
            gather_quarter(r, d + first, last - first);
        else
            for (int i = first; i < last; i++) d[i] = r[(i - first) * s];
        std::fill(d + last, d + phase_w, value);
    }
}

}  // namespace

void write_phased(const float* src, int w, int h, const Pads& p, float value, const Phased& ph, float* dst,
                  size_t step) {
    for (int y = 0; y < ph.padded_h; y++) {
        const int sy = y - p.t;
        const float* row = sy >= 0 && sy < h ? src + static_cast<size_t>(sy) * w : nullptr;
        write_phased_row(row, w, p.l, value, ph.s, ph.phase_w, dst + static_cast<size_t>(y) * ph.phase_w, step);
    }
}

}  // namespace ncnn
