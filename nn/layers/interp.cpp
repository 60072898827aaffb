// Interp: nearest (1), bilinear (2) or bicubic (3) resizing to a fixed
// size, by scale factors, or to the size of a second input blob.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "nn/instruction_set.h"
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Source taps of one output coordinate: index of the first tap and weights.
struct Taps {
    int index[4];
    float weight[4];
};

// out[k] for k < n: the taps' weighted sum of the runs at src + index * stride
// (the first two taps, or all four for bicubic).
inline void weigh_taps(const Taps& tp, bool cubic, const float* src, size_t stride, float* out, size_t n) {
    const float *s0 = src + tp.index[0] * stride, *s1 = src + tp.index[1] * stride;
    if (!cubic) {
        for (size_t k = 0; k < n; k++) out[k] = tp.weight[0] * s0[k] + tp.weight[1] * s1[k];
        return;
    }
    const float *s2 = src + tp.index[2] * stride, *s3 = src + tp.index[3] * stride;
    for (size_t k = 0; k < n; k++)
        out[k] = tp.weight[0] * s0[k] + tp.weight[1] * s1[k] + tp.weight[2] * s2[k] + tp.weight[3] * s3[k];
}

// Bilinear (2 taps) or bicubic (4 taps) sampling positions along one axis.
std::vector<Taps> resample_taps(int in, int out, bool cubic, bool align_corner) {
    std::vector<Taps> taps(out);
    const double scale =
        align_corner ? (out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0) : static_cast<double>(in) / out;
    for (int i = 0; i < out; i++) {
        float f = align_corner ? static_cast<float>(i * scale) : static_cast<float>((i + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= s;
        Taps& t = taps[i];
        if (!cubic) {
            if (s < 0) s = 0, f = 0.f;
            if (s >= in - 1) s = in - 1, f = 0.f;
            t.index[0] = s;
            t.index[1] = std::min(s + 1, in - 1);
            t.weight[0] = 1.f - f;
            t.weight[1] = f;
            continue;
        }
        const float A = -0.75f;
        const float x0 = f + 1.f, x1 = f, x2 = 1.f - f;
        t.weight[0] = ((A * x0 - 5 * A) * x0 + 8 * A) * x0 - 4 * A;
        t.weight[1] = ((A + 2) * x1 - (A + 3)) * x1 * x1 + 1;
        t.weight[2] = ((A + 2) * x2 - (A + 3)) * x2 * x2 + 1;
        t.weight[3] = 1.f - t.weight[0] - t.weight[1] - t.weight[2];
        for (int k = 0; k < 4; k++) t.index[k] = std::min(std::max(s - 1 + k, 0), in - 1);
    }
    return taps;
}

// One vector step of RowResampler (below): 8 outputs whose taps all read
// within the window of the row from `first` (8 values, or 16 where the
// processor has AVX2).
struct ResampleStep {
    int first;
    __m256i lane[4];   // each output's value in the window, per tap
    __m256i upper[4];  // all bits set where that value is in the window's upper half
    __m256 weight[4];
};

// The steps in order from output 0, N taps each, into dst; returns the
// outputs written. Each output's values are picked from the broadcast halves
// of the window by in-lane permutes.
template <int N>
size_t resample_steps(const std::vector<ResampleStep>& steps, const float* src, float* dst) {
    for (const ResampleStep& s : steps) {
        const __m256 lo = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(src + s.first));
        const __m256 hi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(src + s.first + 4));
        __m256 acc = _mm256_setzero_ps();
        for (int k = 0; k < N; k++) {
            const __m256 upper = _mm256_castsi256_ps(s.upper[k]);
            const __m256 v = _mm256_or_ps(_mm256_andnot_ps(upper, _mm256_permutevar_ps(lo, s.lane[k])),
                                          _mm256_and_ps(upper, _mm256_permutevar_ps(hi, s.lane[k])));
            const __m256 term = _mm256_mul_ps(s.weight[k], v);
            acc = k == 0 ? term : _mm256_add_ps(acc, term);
        }
        _mm256_storeu_ps(dst, acc);
        dst += 8;
    }
    return steps.size() * 8;
}

#include "nn/target_avx2_begin.h"
// The same with one permute across each register of the window per tap;
// Wide: the window holds 16 values.
template <int N, bool Wide>
size_t resample_steps_avx2(const std::vector<ResampleStep>& steps, const float* src, float* dst) {
    for (const ResampleStep& s : steps) {
        const __m256 lo = _mm256_loadu_ps(src + s.first), hi = Wide ? _mm256_loadu_ps(src + s.first + 8) : lo;
        __m256 acc = _mm256_setzero_ps();
        for (int k = 0; k < N; k++) {
            __m256 v = _mm256_permutevar8x32_ps(lo, s.lane[k]);
            if (Wide) {
                const __m256 upper = _mm256_castsi256_ps(s.upper[k]);
                v = _mm256_or_ps(_mm256_andnot_ps(upper, v),
                                 _mm256_and_ps(upper, _mm256_permutevar8x32_ps(hi, s.lane[k])));
            }
            acc = k == 0 ? _mm256_mul_ps(s.weight[k], v) : _mm256_fmadd_ps(s.weight[k], v, acc);
        }
        _mm256_storeu_ps(dst, acc);
        dst += 8;
    }
    return steps.size() * 8;
}
#include "nn/target_end.h"

// Resizes plain rows along w with the taps of every output, 8 outputs per
// vector step wherever all taps of the 8 fall within one window of the row
// (enlarging, or halving with two taps where the window is 16 values wide).
// The outputs past the last such step go one at a time.
class RowResampler {
  public:
    RowResampler(const std::vector<Taps>& taps, bool cubic, int in) : taps_(taps), cubic_(cubic) {
        const bool avx2 = instruction_set() >= InstructionSet::avx2;
        build(8, in);
        if (avx2 && !covers() && in >= 16) {
            steps_.clear();
            build(16, in);
        }
        if (!avx2)
            run_ = cubic ? resample_steps<4> : resample_steps<2>;
        else if (wide_)
            run_ = cubic ? resample_steps_avx2<4, true> : resample_steps_avx2<2, true>;
        else
            run_ = cubic ? resample_steps_avx2<4, false> : resample_steps_avx2<2, false>;
    }
    // Whether the vector steps reach the last whole run of 8 outputs.
    bool covers() const { return steps_.size() == taps_.size() / 8; }
    void resize(const float* src, float* dst) const {
        for (size_t x = run_(steps_, src, dst); x < taps_.size(); x++) weigh_taps(taps_[x], cubic_, src, 1, dst + x, 1);
    }

  private:
    // The steps over windows of `span` values (8 or 16), as far as they go.
    void build(int span, int in) {
        const int out = static_cast<int>(taps_.size()), ntap = cubic_ ? 4 : 2;
        wide_ = span == 16;
        for (int x0 = 0; in >= span && x0 + 8 <= out; x0 += 8) {
            int lo = in, hi = 0;
            for (int x = x0; x < x0 + 8; x++)
                for (int k = 0; k < ntap; k++)
                    lo = std::min(lo, taps_[x].index[k]), hi = std::max(hi, taps_[x].index[k]);
            const int first = std::min(lo, in - span);
            if (hi - first >= span) break;
            ResampleStep s;
            s.first = first;
            for (int k = 0; k < ntap; k++) {
                alignas(32) int lane[8], upper[8];
                alignas(32) float weight[8];
                for (int j = 0; j < 8; j++) {
                    lane[j] = taps_[x0 + j].index[k] - first;
                    upper[j] = lane[j] >= span / 2 ? -1 : 0;
                    weight[j] = taps_[x0 + j].weight[k];
                }
                s.lane[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
                s.upper[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(upper));
                s.weight[k] = _mm256_load_ps(weight);
            }
            steps_.push_back(s);
        }
    }

    const std::vector<Taps>& taps_;
    bool wide_ = false;
    bool cubic_;
    std::vector<ResampleStep> steps_;
    size_t (*run_)(const std::vector<ResampleStep>&, const float*, float*);
};

class Interp : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        type_ = pd.get(0, 0);
        hscale_ = pd.get(1, 1.f);
        wscale_ = pd.get(2, 1.f);
        out_h_ = pd.get(3, 0);
        out_w_ = pd.get(4, 0);
        dynamic_ = pd.get(5, 0);
        align_corner_ = pd.get(6, 0);
        one_blob_only = dynamic_ == 0;
        // every pixel's channels resize alike, packed or not; bicubic reads plain blobs (the net unpacks), as no
        // shipped network packs into it
        support_packing = keeps_packing = type_ != 3;
        if (!params_within({{0, type_}}, 1, 3)) return -1;
        for (const auto& [key, scale] : {std::pair{1, hscale_}, std::pair{2, wscale_}})
            if (!(scale >= 0.f && scale <= kMaxLayerExtent))  // NaN included
                return refuse("parameter {} is {}, outside [0, {}]", key, scale, kMaxLayerExtent);
        return params_within({{4, out_w_}, {3, out_h_}}, INT_MIN, static_cast<int>(kMaxBlobAxis)) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        int outw, outh;
        const bool by_scale = fixed_size(b, outw, outh);
        return resize(b, t, outw, outh, by_scale, opt);
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.size() != 2 || tops.size() != 1) return -1;
        return resize(bottoms[0], tops[0], bottoms[1].w, bottoms[1].h, false, opt);
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.empty() || bottoms.size() > 2 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        int outw = bottoms.size() == 2 ? bottoms[1].w : 0, outh = bottoms.size() == 2 ? bottoms[1].h : 0;
        if (bottoms.size() == 1) fixed_size(b, outw, outh);
        if (outw <= 0 || outh <= 0) return -1;
        if (b.dims == 1) return shape_header(tops[0], 3, outw, outh, b.w) ? 0 : -1;
        if (b.dims == 2) return shape_header(tops[0], 2, outw, b.h) ? 0 : -1;
        return shape_header(tops[0], 3, outw, outh, b.c) ? 0 : -1;
    }
    double forward_work(const std::vector<Mat>& bottoms) const override {
        const double reads = Layer::forward_work(bottoms);
        if (bottoms.empty()) return reads;
        const Mat& b = bottoms[0];
        int outw = bottoms.size() == 2 ? bottoms[1].w : 0, outh = bottoms.size() == 2 ? bottoms[1].h : 0;
        if (bottoms.size() == 1) fixed_size(b, outw, outh);
        // taps per output value along each axis, the rows resized along w
        // first; a vector fills whole planes
        const double taps = type_ == 3 ? 4 : type_ == 2 ? 2 : 1;
        const double planes = b.dims == 1 ? b.w : b.dims == 3 ? b.c : 1;
        if (b.dims == 2) outh = b.h;
        return reads + planes * (static_cast<double>(b.h) + std::max(outh, 0)) * std::max(outw, 0) * taps;
    }

  private:
    // The output size of the one-input form; true when it comes from the
    // scale factors. A vector's values count as 1 x 1 planes, and a matrix
    // is resized along its rows only (its height is kept).
    bool fixed_size(const Mat& b, int& outw, int& outh) const {
        const bool by_scale = out_w_ <= 0 || out_h_ <= 0;
        const int w = b.dims == 1 ? 1 : b.w, h = b.dims == 1 ? 1 : b.h;
        outw = by_scale ? static_cast<int>(scaled_count(w, wscale_)) : out_w_;
        outh = by_scale ? static_cast<int>(scaled_count(h, hscale_)) : out_h_;
        if (b.dims == 2) outh = b.h;
        return by_scale;
    }

    // by_scale: the size came from the scale factors, which then also place
    // the nearest samples
    int resize(const Mat& b, Mat& t, int outw, int outh, bool by_scale, const Option& opt) const {
        if (outw <= 0 || outh <= 0)
            return refuse("the output size, {} x {} (w x h) from {} (2) and {} (1), is empty", outw, outh, wscale_,
                          hscale_);
        if (b.dims == 1) {
            // a vector becomes one constant plane per value
            t.create(outw, outh, b.w);
            if (t.empty()) return -100;
            for (int q = 0; q < b.w; q++) t.channel(q).fill(b[q]);
            return 0;
        }
        if (b.dims == 3)
            t.create(outw, outh, b.c, b.elemsize, b.elempack);
        else
            t.create(outw, b.h);
        if (t.empty()) return -100;
        return b.elempack == 8 ? resize_planes<8>(b, t, by_scale, opt) : resize_planes<1>(b, t, by_scale, opt);
    }

    // Resizes every plane of b into t (created), P channels per pixel side by
    // side.
    template <int P>
    int resize_planes(const Mat& b, Mat& t, bool by_scale, const Option& opt) const {
        const int outw = t.w, outh = t.h;
        const int channels = b.dims == 3 ? b.c : 1;
        if (type_ == 1) {
            // nearest: source index floor(i * in / out), or from the scale
            const float ws = by_scale ? 1.f / wscale_ : static_cast<float>(b.w) / outw;
            const float hs = by_scale ? 1.f / hscale_ : static_cast<float>(b.h) / outh;
            std::vector<int> xi(outw), yi(outh);
            // clamped before the conversion: a small scale puts x * ws far out
            for (int x = 0; x < outw; x++) xi[x] = static_cast<int>(std::min(x * ws, static_cast<float>(b.w - 1)));
            for (int y = 0; y < outh; y++)
                yi[y] = b.dims == 2 ? y : static_cast<int>(std::min(y * hs, static_cast<float>(b.h - 1)));
            parallel_for(channels, opt.num_threads, t.total(), [&](int q, int) {
                const float* in = static_cast<const float*>(b.data) + b.cstep * q;
                float* out = static_cast<float*>(t.data) + t.cstep * q;
                for (int y = 0; y < outh; y++) {
                    const float* row = in + static_cast<size_t>(yi[y]) * b.w * P;
                    for (int x = 0; x < outw; x++, out += P)
                        for (int k = 0; k < P; k++) out[k] = row[xi[x] * P + k];
                }
            });
            return 0;
        }
        // each worker keeps the rows resized along w: b.h x outw pixels
        if (!blob_shape_ok(2, outw * P, b.h)) return -100;
        const bool cubic = type_ == 3;
        const int ntap = cubic ? 4 : 2;
        const std::vector<Taps> xt = resample_taps(b.w, outw, cubic, align_corner_);
        const std::vector<Taps> yt = b.dims == 2 ? std::vector<Taps>() : resample_taps(b.h, outh, cubic, align_corner_);
        const size_t row = static_cast<size_t>(outw) * P;
        // the input rows some output row reads (every row of a matrix)
        std::vector<char> needed(b.h, b.dims == 2);
        for (const Taps& tp : yt)
            for (int j = 0; j < ntap; j++) needed[tp.index[j]] = 1;
        const RowResampler resampler(xt, cubic, b.w);
        // A plain plane the vector steps do not cover (shrinking) is resized
        // bicubically along w as its transpose, whose columns are rows: each
        // output column is then a weighted sum of four whole input columns,
        // in vector steps, and is transposed back into the rows (for two
        // taps the turns cost what they save).
        const bool transposed = P == 1 && cubic && !resampler.covers();
        const size_t plane = static_cast<size_t>(b.w) * b.h, turned = static_cast<size_t>(outw) * b.h;
        const int threads = std::max(opt.num_threads, 1);
        WorkerScratch scratch(threads);
        parallel_for(channels, threads, t.total() * ntap, [&](int q, int slot) {
            float* rows = scratch.get(slot, 0, static_cast<size_t>(b.h) * row);
            float* turn = transposed && rows ? scratch.get(slot, 1, plane + turned) : nullptr;
            if (!rows || (transposed && !turn)) return;
            const float* in = static_cast<const float*>(b.data) + b.cstep * q;
            float* out = static_cast<float*>(t.data) + t.cstep * q;
            if (transposed) {
                float* cols = turn + plane;
                for (int y = 0; y < b.h; y++)
                    for (int x = 0; x < b.w; x++)
                        turn[static_cast<size_t>(x) * b.h + y] = in[static_cast<size_t>(y) * b.w + x];
                for (int x = 0; x < outw; x++)
                    weigh_taps(xt[x], cubic, turn, b.h, cols + static_cast<size_t>(x) * b.h, b.h);
                for (int y = 0; y < b.h; y++)
                    for (int x = 0; x < outw; x++)
                        rows[static_cast<size_t>(y) * outw + x] = cols[static_cast<size_t>(x) * b.h + y];
            } else {
                for (int y = 0; y < b.h; y++) {
                    if (!needed[y]) continue;
                    const float* src = in + static_cast<size_t>(y) * b.w * P;
                    float* r = rows + y * row;
                    if (P == 1) {
                        resampler.resize(src, r);
                        continue;
                    }
                    for (int x = 0; x < outw; x++, r += P) weigh_taps(xt[x], cubic, src, P, r, P);
                }
            }
            if (b.dims == 2) {
                std::copy(rows, rows + static_cast<size_t>(b.h) * row, out);
                return;
            }
            for (int y = 0; y < outh; y++) weigh_taps(yt[y], cubic, rows, row, out + y * row, row);
        });
        return scratch.failed() ? -100 : 0;
    }

    int type_ = 1, out_w_ = 0, out_h_ = 0, dynamic_ = 0, align_corner_ = 0;
    float hscale_ = 1.f, wscale_ = 1.f;
};

}  // namespace

NCNN_DEFINE_CREATOR(Interp)

}  // namespace ncnn
