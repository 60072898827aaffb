// Pooling: max (0) or average (1) over windows, the whole plane (global)
// or a fixed output grid (adaptive). A 2-D blob is pooled as one channel of
// h rows, a 1-D blob as one channel of one row, padded along its width only
// (as the format's other readers pad a vector); the output is what a 3-D
// blob of one channel gives (a 1-D blob of one value when global).
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

#include "nn/lane_mask.h"
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/layers/pooling_windows.h"
#include "nn/parallel.h"
#include "nn/transpose8.h"

namespace ncnn {

namespace {

class Pooling : public Layer {
  public:
    Pooling() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        type_ = pd.get(0, 0);
        kw_ = pd.get(1, 0);
        kh_ = pd.get(11, kw_);
        sw_ = pd.get(2, 1);
        sh_ = pd.get(12, sw_);
        pl_ = pd.get(3, 0);
        pr_ = pd.get(14, pl_);
        pt_ = pd.get(13, pl_);
        pb_ = pd.get(15, pt_);
        global_ = pd.get(4, 0);
        pad_mode_ = pd.get(5, 0);
        include_pad_ = pd.get(6, 0);
        adaptive_ = pd.get(7, 0);
        // windows and planes take either packing at the same cost; adaptive bins are read plain (the net unpacks)
        support_packing = keeps_packing = !adaptive_;
        out_w_ = pd.get(8, 0);
        out_h_ = pd.get(18, out_w_);
        if (!params_within({{0, type_}}, 0, 1) || !params_within({{5, pad_mode_}}, 0, 3)) return -1;
        // Pooling names the SAME rules by its pad mode alone. Beside one, the
        // pads only keep an average from counting the border they name, and
        // a SAME marker there (-233, -234) keeps nothing: it reads as 0.
        if (pooling_same_rule(pad_mode_) != SameRule::NONE)
            for (int* p : {&pl_, &pr_, &pt_, &pb_}) *p = is_same_marker(*p) ? 0 : *p;
        if (global_) return 0;
        if (adaptive_) return params_within({{8, out_w_}, {18, out_h_}}, 1, static_cast<int>(kMaxBlobAxis)) ? 0 : -1;
        // A pad may be as wide as the window or wider (the top pad defaults
        // to the left one, whatever the window's height): windows of padding
        // only then give the value of no input (see forward_windows).
        return params_within({{1, kw_}, {11, kh_}, {2, sw_}, {12, sh_}}, 1, kMaxLayerExtent) &&
                       params_within({{3, pl_}, {14, pr_}, {13, pt_}, {15, pb_}}, 0, kMaxLayerExtent)
                   ? 0
                   : -1;
    }

    double forward_work(const std::vector<Mat>& bottoms) const override {
        const double reads = Layer::forward_work(bottoms);
        if (bottoms.size() != 1 || global_) return reads;
        const Mat b = as_channels(bottoms[0]);
        if (adaptive_) {
            // a bin spans in / out values of an axis, and one more at either end
            return reads + static_cast<double>(b.c) * (out_h_ * (b.h / out_h_ + 2.0)) * (out_w_ * (b.w / out_w_ + 2.0));
        }
        int pl, pr, pt, pb, outw, outh;
        window_grid(b, bottoms[0].dims == 1, pl, pr, pt, pb, outw, outh);
        return reads + static_cast<double>(outw) * outh * b.c * kw_ * kh_;
    }

    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat b = as_channels(bottoms[0]);
        if (global_) return shape_header(tops[0], 1, b.c) ? 0 : -1;
        if (adaptive_) return shape_header(tops[0], 3, out_w_, out_h_, b.c) ? 0 : -1;
        int pl, pr, pt, pb, outw, outh;
        window_grid(b, bottoms[0].dims == 1, pl, pr, pt, pb, outw, outh);
        return outw > 0 && outh > 0 && shape_header(tops[0], 3, outw, outh, b.c) ? 0 : -1;
    }
    int forward(const Mat& in, Mat& t, const Option& opt) const override {
        const Mat b = as_channels(in);
        if (global_) return b.elempack == 8 ? forward_global<8>(b, t, opt) : forward_global<1>(b, t, opt);
        if (adaptive_) return forward_adaptive(b, t, opt);
        const bool row = in.dims == 1;
        // The format's other readers leave the rows of the top and bottom
        // pads out of an average though a vector gets none: its one row is
        // left out below a top pad, or above a bottom pad beside no tail
        // (every mode but the full one), and each average would be 0 / 0.
        if (row && type_ == 1 && !include_pad_ && (pt_ > 0 || (pad_mode_ != 0 && pb_ > 0)))
            return refuse(
                "an average that leaves the padding out (6=0) over a 1-D input with a {} pad of {} ({}): the format "
                "leaves that pad's rows out though a 1-D input is padded along its width only, and no window keeps a "
                "value",
                pt_ > 0 ? "top" : "bottom", pt_ > 0 ? pt_ : pb_,
                pt_ > 0 ? "13=, the left pad 3= when not given" : "15=, the top pad when not given");
        return b.elempack == 8 ? forward_windows<8>(b, row, t, opt) : forward_windows<1>(b, row, t, opt);
    }

  private:
    // A 1-D or 2-D blob seen as a 3-D blob of one channel (a view: no
    // reference to its values); a 3-D blob as it is.
    static Mat as_channels(const Mat& m) {
        if (m.dims == 3) return m;
        Mat v(m.w, m.dims == 2 ? m.h : 1, 1, m.data);
        v.cstep = m.cstep;  // a header without values (forward_shape) keeps its count
        return v;
    }

    // Windows over planes of P channels side by side (P = 1: plain); the
    // output keeps the packing. Each output row first reduces the input rows
    // its windows cover into one padded row (the padding holding a value
    // that changes nothing), then slides the windows along that row; an
    // average reads and divides by only the positions it counts.
    template <int P>
    int forward_windows(const Mat& b, bool row, Mat& t, const Option& opt) const {
        int pl, pr, pt, pb, outw, outh;
        window_grid(b, row, pl, pr, pt, pb, outw, outh);
        if (outw == 0 || outh == 0)
            return refuse("a window of {} x {} (w x h) does not fit the {} x {} plane with its padding{}", kw_, kh_,
                          b.w, b.h, row ? " (a 1-D input is padded along its width only)" : "");
        t.create(outw, outh, b.c, P * sizeof(float), P);
        if (t.empty()) return -100;
        const Counted counted = counted_box(b, row, pl, pr, pt, pb);
        const bool average = type_ == 1;
        // the input box the windows read: all of it, or what an average counts
        const int bx0 = average ? std::max(counted.x0, 0) : 0, bx1 = average ? std::min(counted.x1, b.w) : b.w;
        const int by0 = average ? std::max(counted.y0, 0) : 0, by1 = average ? std::min(counted.y1, b.h) : b.h;
        // the padded row spans every window (and one pixel more, which a
        // stride-2 vector step reads without using), input column x at x + pl
        const int64_t row_w = static_cast<int64_t>(outw - 1) * sw_ + kw_;
        const int xs = std::min(bx0, static_cast<int>(std::min<int64_t>(row_w - pl, b.w)));
        const int xe = std::max(xs, static_cast<int>(std::min<int64_t>(bx1, row_w - pl)));
        const size_t row_floats = static_cast<size_t>(row_w + 2) * P;
        // an average's 1 / counted columns per output (0 where none counts)
        std::vector<float> per_column(average ? outw : 0);
        for (int ox = 0; ox < static_cast<int>(per_column.size()); ox++) {
            const int x0 = ox * sw_ - pl;
            const int n = std::min(x0 + kw_, counted.x1) - std::max(x0, counted.x0);
            per_column[ox] = n > 0 ? 1.f / static_cast<float>(n) : 0.f;
        }
        // the padding of a max holds the lowest finite value, as the
        // format's other readers pad: a window of padding only gives it, and
        // so does one of padding and -inf
        const float fill = average ? 0.f : -FLT_MAX;
        WorkerScratch scratch(opt.num_threads);
        parallel_for(b.c, opt.num_threads, t.total() * kw_ * kh_, [&](int q, int slot) {
            float* row = scratch.get(slot, 0, row_floats);
            if (!row) return;
            std::fill(row, row + row_floats, fill);
            const float* in = static_cast<const float*>(b.data) + b.cstep * q;
            float* out = static_cast<float*>(t.data) + t.cstep * q;
            const size_t span = static_cast<size_t>(xe - xs) * P;
            float* dst = row + static_cast<size_t>(xs + pl) * P;
            for (int oy = 0; oy < outh; oy++) {
                float* orow = out + static_cast<size_t>(oy) * outw * P;
                const int y0 = oy * sh_ - pt;
                const int ys = std::max(y0, by0), ye = std::min(y0 + kh_, by1);
                if (ys >= ye || span == 0) {
                    // a window of padding only: 0 for an average, on
                    // purpose (it counts no value; no 0 / 0)
                    std::fill(orow, orow + static_cast<size_t>(outw) * P, average ? 0.f : -FLT_MAX);
                    continue;
                }
                const float* src = in + (static_cast<size_t>(ys) * b.w + xs) * P;
                std::copy(src, src + span, dst);
                for (int y = ys + 1; y < ye; y++) reduce_into(dst, src += static_cast<size_t>(b.w) * P, span, type_);
                if (P == 1)
                    pool_row(row, static_cast<int>(row_w + 2), kw_, sw_, 0, type_, 0, outw, 1.f, orow);
                else
                    pool_row_packed(row, kw_, sw_, type_, outw, orow);
                if (!average) continue;
                const int rows = std::min(y0 + kh_, counted.y1) - std::max(y0, counted.y0);
                const float per_row = 1.f / static_cast<float>(rows);  // rows > 0: the window reads values
                for (int ox = 0; ox < outw; ox++) {
                    const float scale = per_row * per_column[ox];
                    for (int l = 0; l < P; l++) orow[ox * P + l] *= scale;
                }
            }
        });
        return scratch.failed() ? -100 : 0;
    }

    // Padding on each side of a window pooling over b, the tail pad of the
    // full mode (0) included, the SAME modes (2, 3) working theirs out, and
    // its output size (0 when no window fits). The one row of a 1-D blob
    // (`row`) gets no rows above or below.
    void window_grid(const Mat& b, bool row, int& pl, int& pr, int& pt, int& pb, int& outw, int& outh) const {
        pl = pl_, pr = pr_, pt = row ? 0 : pt_, pb = row ? 0 : pb_;
        if (pad_mode_ == 0) {
            const int wtail = (b.w + pl + pr - kw_) % sw_;
            const int htail = (b.h + pt + pb - kh_) % sh_;
            if (wtail != 0) pr += sw_ - wtail;
            if (htail != 0) pb += sh_ - htail;
        } else if (const SameRule rule = pooling_same_rule(pad_mode_); rule != SameRule::NONE) {
            // a pad the rule works out below 0 is 0 (see same_pads)
            const Pads p = same_pads(b.w, b.h, kw_, kh_, sw_, sh_, rule);
            pl = p.l, pr = p.r, pt = p.t, pb = p.b;
        }
        if (row) pt = pb = 0;
        outw = static_cast<int>(window_count(b.w, pl + pr, kw_, sw_));
        outh = static_cast<int>(window_count(b.h, pt + pb, kh_, sh_));
    }

    // The box of the padded plane whose positions an average divides by, in
    // input coordinates: counting the padding (include_pad), the whole
    // padded plane, the tail of the full mode included; otherwise the
    // padded plane less the pads the file names, which leaves the input
    // itself in the explicit modes and counts the SAME padding. The sum
    // covers the same box, so that the average stays within the window's
    // values.
    struct Counted {
        int x0, x1, y0, y1;
    };
    Counted counted_box(const Mat& b, bool row, int pl, int pr, int pt, int pb) const {
        Counted c{-pl, b.w + pr, -pt, b.h + pb};
        if (!include_pad_) {
            const bool same = pooling_same_rule(pad_mode_) != SameRule::NONE;
            c.x0 += pl_, c.x1 -= same ? pr_ : pr;
            // a row has no rows of padding to leave out (forward refuses
            // the pads the format leaves out all the same)
            if (!row) c.y0 += pt_, c.y1 -= same ? pb_ : pb;
        }
        return c;
    }

    // One value per channel, in plane order whatever the input packing.
    template <int P>
    int forward_global(const Mat& b, Mat& t, const Option& opt) const {
        t.create(b.c * P);
        if (t.empty()) return -100;
        const size_t n = static_cast<size_t>(b.w) * b.h;
        parallel_for(b.c, opt.num_threads, b.total(), [&](int q, int) {
            const float* p = static_cast<const float*>(b.data) + b.cstep * q;
            // from the first pixel: a channel of -inf has -inf as its max
            float v[P];
            for (int l = 0; l < P; l++) v[l] = type_ == 0 ? p[l] : 0.f;
            for (size_t i = 0; i < n; i++, p += P)
                for (int l = 0; l < P; l++) v[l] = type_ == 0 ? std::max(v[l], p[l]) : v[l] + p[l];
            for (int l = 0; l < P; l++) t[q * P + l] = type_ == 0 ? v[l] : v[l] / n;
        });
        return 0;
    }

    // Eight channels at a time: each output row reduces its bin's input
    // rows of every channel into one row, turns those rows into one row of
    // 8-channel pixels, then reduces each bin's pixels, a vector for all 8.
    int forward_adaptive(const Mat& b, Mat& t, const Option& opt) const {
        t.create(out_w_, out_h_, b.c);
        if (t.empty()) return -100;
        // bin edges in 64 bits: output size times input size may pass int
        const auto bins = [](int64_t in, int64_t out, std::vector<int>& s, std::vector<int>& e) {
            s.resize(out), e.resize(out);
            for (int64_t o = 0; o < out; o++)
                s[o] = static_cast<int>(o * in / out), e[o] = static_cast<int>(((o + 1) * in + out - 1) / out);
        };
        std::vector<int> xs, xe, ys, ye;
        bins(b.w, out_w_, xs, xe);
        bins(b.h, out_h_, ys, ye);
        const bool average = type_ == 1;
        // rows of whole 8 columns
        const size_t w8 = (static_cast<size_t>(b.w) + 7) / 8 * 8;
        WorkerScratch scratch(opt.num_threads);
        parallel_for((b.c + 7) / 8, opt.num_threads, b.total() + t.total(), [&](int g, int slot) {
            float* rows = scratch.get(slot, 0, w8 * 16);
            if (!rows) return;
            // lanes past the last channel and columns past the width are
            // turned over but never stored: zeros, which cost no slow steps
            std::fill(rows, rows + w8 * 8, 0.f);
            float* pixels = rows + w8 * 8;
            const int q0 = g * 8, n = std::min(8, b.c - q0);
            for (int oy = 0; oy < out_h_; oy++) {
                const size_t first = static_cast<size_t>(ys[oy]) * b.w;
                for (int l = 0; l < n; l++)
                    reduce_rows(static_cast<const float*>(b.data) + b.cstep * (q0 + l) + first, b.w, ye[oy] - ys[oy],
                                type_, rows + w8 * l);
                for (size_t x = 0; x < w8; x += 8) transpose8(rows + x, w8, pixels + x * 8, 8);
                const float per_row = 1.f / static_cast<float>(ye[oy] - ys[oy]);
                for (int ox = 0; ox < out_w_; ox++) {
                    const float* p = pixels + static_cast<size_t>(xs[ox]) * 8;
                    __m256 v = _mm256_loadu_ps(p);
                    for (int x = xs[ox] + 1; x < xe[ox]; x++)
                        v = average ? _mm256_add_ps(v, _mm256_loadu_ps(p += 8))
                                    : _mm256_max_ps(_mm256_loadu_ps(p += 8), v);
                    if (average) v = _mm256_mul_ps(v, _mm256_set1_ps(per_row / static_cast<float>(xe[ox] - xs[ox])));
                    alignas(32) float lane[8];
                    _mm256_store_ps(lane, v);
                    const size_t at = static_cast<size_t>(oy) * out_w_ + ox;
                    for (int l = 0; l < n; l++) static_cast<float*>(t.data)[t.cstep * (q0 + l) + at] = lane[l];
                }
            }
        });
        return scratch.failed() ? -100 : 0;
    }

    // row[i]: the max (type 0) or sum of column i over the n rows of w
    // values from src.
    static void reduce_rows(const float* src, int w, int n, int type, float* row) {
        const auto reduce = [type](__m256 a, __m256 v) {
            return type == 0 ? _mm256_max_ps(a, v) : _mm256_add_ps(a, v);
        };
        int i = 0;
        for (; i + 8 <= w; i += 8) {
            __m256 acc = _mm256_loadu_ps(src + i);
            for (int y = 1; y < n; y++) acc = reduce(acc, _mm256_loadu_ps(src + static_cast<size_t>(y) * w + i));
            _mm256_storeu_ps(row + i, acc);
        }
        if (i == w) return;
        const __m256i m = first_lanes(w - i);
        __m256 acc = _mm256_maskload_ps(src + i, m);
        for (int y = 1; y < n; y++) acc = reduce(acc, _mm256_maskload_ps(src + static_cast<size_t>(y) * w + i, m));
        _mm256_maskstore_ps(row + i, m, acc);
    }

    int type_ = 0, kw_ = 0, kh_ = 0, sw_ = 1, sh_ = 1, pl_ = 0, pr_ = 0, pt_ = 0, pb_ = 0;
    int global_ = 0, pad_mode_ = 0, include_pad_ = 0, adaptive_ = 0, out_w_ = 0, out_h_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Pooling)

}  // namespace ncnn
