// Spatial resampling layers: Pooling and Interp.
#include <cfloat>
#include <cmath>
#include <vector>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Max or average pooling of 3-dim blobs. forward tries the global, adaptive and windowed paths in
// that order, so global_ overrides adaptive_, and both ignore the kernel, stride and pads.
class Pooling : public Layer {
  public:
    Pooling() { one_blob_only = true; }
    // Missing keys fall back in chains: kh to kw, sh to sw, pr and pt to pl, pb to pt, and out_h
    // to out_w. Returns -1 for a type other than 0 (max) or 1 (average), for a pad mode outside
    // 0..3, or for sizes the chosen mode can't use.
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
        out_w_ = pd.get(8, 0);
        out_h_ = pd.get(18, out_w_);
        if (type_ < 0 || type_ > 1 || pad_mode_ < 0 || pad_mode_ > 3) return -1;
        // Global pooling needs no sizes; adaptive pooling on its own needs both output sizes to be
        // positive.
        if (global_ || adaptive_) return adaptive_ && !global_ && (out_w_ <= 0 || out_h_ <= 0) ? -1 : 0;
        return kw_ > 0 && kh_ > 0 && sw_ > 0 && sh_ > 0 && pl_ >= 0 && pr_ >= 0 && pt_ >= 0 && pb_ >= 0 ? 0 : -1;
    }

    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        if (b.dims != 3) return -1;
        if (global_) return forward_global(b, t, opt);
        if (adaptive_) return forward_adaptive(b, t, opt);
        // padding on each side, the tail pad of the ceiling mode included
        int pl = pl_, pr = pr_, pt = pt_, pb = pb_;
        // Mode 0 grows the right and bottom pads until the last window ends on the padded edge.
        // E.g. w 6, no pads, kw 3, sw 2: (6-3)%2 is 1, so pr becomes 1, W is 7 and outw is 3
        // instead of 2.
        if (pad_mode_ == 0) {
            const int wtail = (b.w + pl + pr - kw_) % sw_;
            const int htail = (b.h + pt + pb - kh_) % sh_;
            if (wtail != 0) pr += sw_ - wtail;
            if (htail != 0) pb += sh_ - htail;
        } else if (pad_mode_ >= 2) {
            const int wpad = std::max(kw_ + (b.w - 1) / sw_ * sw_ - b.w, 0);
            const int hpad = std::max(kh_ + (b.h - 1) / sh_ * sh_ - b.h, 0);
            const bool upper = pad_mode_ == 2;
            pl = upper ? wpad / 2 : wpad - wpad / 2;
            pr = wpad - pl;
            pt = upper ? hpad / 2 : hpad - hpad / 2;
            pb = hpad - pt;
        }
        const int W = b.w + pl + pr, H = b.h + pt + pb;
        // Returns -1 when even the padded input is smaller than one window.
        if (W < kw_ || H < kh_) return -1;
        const int outw = (W - kw_) / sw_ + 1, outh = (H - kh_) / sh_ + 1;
        t.create(outw, outh, b.c);
        if (t.empty()) return -100;
        // pads counted by include_pad are the explicit ones, not the tail
        const int right_limit = b.w + (pad_mode_ == 0 ? pr_ : pr) + pl;
        const int bottom_limit = b.h + (pad_mode_ == 0 ? pb_ : pb) + pt;
        parallel_for(b.c, opt.num_threads, t.total() * kw_ * kh_, [&](int q, int) {
            const float* in = b.channel(q);
            float* out = t.channel(q);
            for (int oy = 0; oy < outh; oy++) {
                for (int ox = 0; ox < outw; ox++) {
                    // Window origin in source coordinates, negative inside the left or top pad.
                    // ys..ye and xs..xe clip the window to the real input, so padding never enters
                    // the max or the sum.
                    const int y0 = oy * sh_ - pt, x0 = ox * sw_ - pl;
                    const int ys = std::max(y0, 0), ye = std::min(y0 + kh_, b.h);
                    const int xs = std::max(x0, 0), xe = std::min(x0 + kw_, b.w);
                    float v;
                    if (type_ == 0) {
                        // A window that covers no source value keeps -FLT_MAX.
                        v = -FLT_MAX;
                        for (int y = ys; y < ye; y++)
                            for (int x = xs; x < xe; x++) v = std::max(v, in[y * b.w + x]);
                    } else {
                        float sum = 0.f;
                        for (int y = ys; y < ye; y++)
                            for (int x = xs; x < xe; x++) sum += in[y * b.w + x];
                        int area;
                        if (include_pad_) {
                            const int py0 = y0 + pt, px0 = x0 + pl;  // window in padded coordinates
                            // E.g. kw 3, pl 1, first window: x0 is -1 and px0 is 0, so all 3
                            // columns count although one of them is pad. Only columns beyond the
                            // right limit are left out.
                            area = (std::min(py0 + kh_, bottom_limit) - py0) * (std::min(px0 + kw_, right_limit) - px0);
                        } else {
                            area = (ye - ys) * (xe - xs);
                        }
                        // An empty area gives 0 instead of a division by zero.
                        v = area > 0 ? sum / area : 0.f;
                    }
                    out[oy * outw + ox] = v;
                }
            }
        });
        return 0;
    }

  private:
    // Reduces each channel to one value, so the output is a 1-dim blob of b.c values. The average
    // divides by w*h.
    int forward_global(const Mat& b, Mat& t, const Option& opt) const {
        t.create(b.c);
        if (t.empty()) return -100;
        const size_t n = static_cast<size_t>(b.w) * b.h;
        parallel_for(b.c, opt.num_threads, b.total(), [&](int q, int) {
            const float* p = b.channel(q);
            float v;
            if (type_ == 0) {
                v = -FLT_MAX;
                for (size_t i = 0; i < n; i++) v = std::max(v, p[i]);
            } else {
                float sum = 0.f;
                for (size_t i = 0; i < n; i++) sum += p[i];
                v = sum / n;
            }
            t[q] = v;
        });
        return 0;
    }

    // Bins run from floor(o*in/out) to ceil((o+1)*in/out), so together they cover the input and
    // overlap when the sizes don't divide. E.g. h 5 to out_h 3 gives rows [0,2), [1,4) and [3,5).
    // A bin is never empty for a non-empty input.
    int forward_adaptive(const Mat& b, Mat& t, const Option& opt) const {
        t.create(out_w_, out_h_, b.c);
        if (t.empty()) return -100;
        parallel_for(b.c, opt.num_threads, b.total(), [&](int q, int) {
            const float* in = b.channel(q);
            float* out = t.channel(q);
            for (int oy = 0; oy < out_h_; oy++) {
                const int ys = oy * b.h / out_h_, ye = ((oy + 1) * b.h + out_h_ - 1) / out_h_;
                for (int ox = 0; ox < out_w_; ox++) {
                    const int xs = ox * b.w / out_w_, xe = ((ox + 1) * b.w + out_w_ - 1) / out_w_;
                    float v = type_ == 0 ? -FLT_MAX : 0.f;
                    for (int y = ys; y < ye; y++)
                        for (int x = xs; x < xe; x++)
                            v = type_ == 0 ? std::max(v, in[y * b.w + x]) : v + in[y * b.w + x];
                    // The average divides by each bin's own area, which can differ from bin to
                    // bin.
                    out[oy * out_w_ + ox] = type_ == 0 ? v : v / ((ye - ys) * (xe - xs));
                }
            }
        });
        return 0;
    }

    // type_ is 0 for max and 1 for average. The pads are left, right, top and bottom, in source
    // pixels.
    int type_ = 0, kw_ = 0, kh_ = 0, sw_ = 1, sh_ = 1, pl_ = 0, pr_ = 0, pt_ = 0, pb_ = 0;
    int global_ = 0, pad_mode_ = 0, include_pad_ = 0, adaptive_ = 0, out_w_ = 0, out_h_ = 0;
};

// Source taps of one output coordinate: index of the first tap and weights.
struct Taps {
    // Holds the clamped source index of each tap; the bilinear path fills only the first two
    // entries.
    int index[4];
    float weight[4];
};

// Bilinear (2 taps) or bicubic (4 taps) sampling positions along one axis.
std::vector<Taps> resample_taps(int in, int out, bool cubic, bool align_corner) {
    std::vector<Taps> taps(out);
    // With align_corner the first and last samples land on the first and last source pixels, and
    // scale is 0 for a single output. Otherwise pixel centres are matched: source = (i+0.5)*in/out
    // - 0.5. E.g. in 4, out 8: scale is 0.5, and i 3 gives 1.25, so s is 1 and f is 0.25.
    const double scale =
        align_corner ? (out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0) : static_cast<double>(in) / out;
    for (int i = 0; i < out; i++) {
        float f = align_corner ? static_cast<float>(i * scale) : static_cast<float>((i + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        // f is now the fraction in [0,1) past tap s.
        f -= s;
        Taps& t = taps[i];
        if (!cubic) {
            // Before the first pixel centre the edge value is taken whole. E.g. i 0 in the example
            // above gives -0.25 and s -1, so s becomes 0 with weight 1.
            if (s < 0) s = 0, f = 0.f;
            // The same holds at the far end, where both taps point at in-1.
            if (s >= in - 1) s = in - 1, f = 0.f;
            t.index[0] = s;
            t.index[1] = std::min(s + 1, in - 1);
            t.weight[0] = 1.f - f;
            t.weight[1] = f;
            continue;
        }
        // Cubic convolution with A = -0.75. x0, x1 and x2 are the distances from the sample to
        // taps s-1, s and s+1.
        const float A = -0.75f;
        const float x0 = f + 1.f, x1 = f, x2 = 1.f - f;
        // This weight uses the kernel branch for distances in [1,2); the next two use the [0,1)
        // branch. With f 0 the weights come out as 0, 1 and 0, and the fourth as 0, so a sample
        // that hits a pixel exactly copies it.
        t.weight[0] = ((A * x0 - 5 * A) * x0 + 8 * A) * x0 - 4 * A;
        t.weight[1] = ((A + 2) * x1 - (A + 3)) * x1 * x1 + 1;
        t.weight[2] = ((A + 2) * x2 - (A + 3)) * x2 * x2 + 1;
        // The fourth weight makes all four sum to 1, which keeps a constant input constant.
        t.weight[3] = 1.f - t.weight[0] - t.weight[1] - t.weight[2];
        // Taps that fall outside the input repeat the edge pixel.
        for (int k = 0; k < 4; k++) t.index[k] = std::min(std::max(s - 1 + k, 0), in - 1);
    }
    return taps;
}

// Resizes 1-, 2- or 3-dim blobs by nearest (type 1), bilinear (2) or bicubic (3) sampling. The
// target is a fixed size, a scaled size, or the size of a second input.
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
        // When dynamic_ is set, the layer takes two inputs and the two-blob forward is used.
        one_blob_only = dynamic_ == 0;
        return type_ >= 1 && type_ <= 3 ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        // The scale factors are used when either fixed size is unset. The size truncates: e.g. w 5
        // at wscale 1.5 gives 7.
        const bool by_scale = out_w_ <= 0 || out_h_ <= 0;
        if (by_scale) return resize(b, t, static_cast<int>(b.w * wscale_), static_cast<int>(b.h * hscale_), true, opt);
        return resize(b, t, out_w_, out_h_, false, opt);
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.size() != 2 || tops.size() != 1) return -1;
        // Only the second input's w and h are read, and they serve as the target size.
        return resize(bottoms[0], tops[0], bottoms[1].w, bottoms[1].h, false, opt);
    }

  private:
    // by_scale: the size came from the scale factors, which then also place
    // the nearest samples
    int resize(const Mat& b, Mat& t, int outw, int outh, bool by_scale, const Option& opt) const {
        // This also catches scales small enough to truncate a size to 0.
        if (outw <= 0 || outh <= 0) return -1;
        if (b.dims == 1) {
            // a vector becomes one constant plane per value
            t.create(outw, outh, b.w);
            if (t.empty()) return -100;
            for (int q = 0; q < b.w; q++) t.channel(q).fill(b[q]);
            return 0;
        }
        // A 2-dim blob is resampled along w only, so its height must stay the same.
        if (b.dims == 2 && outh != b.h) return -1;  // rows are separate vectors
        const int channels = b.dims == 3 ? b.c : 1;
        if (b.dims == 3)
            t.create(outw, outh, channels);
        else
            t.create(outw, b.h);
        if (t.empty()) return -100;
        if (type_ == 1) {
            // nearest: source index floor(i * in / out), or from the scale
            const float ws = by_scale ? 1.f / wscale_ : static_cast<float>(b.w) / outw;
            const float hs = by_scale ? 1.f / hscale_ : static_cast<float>(b.h) / outh;
            std::vector<int> xi(outw), yi(outh);
            for (int x = 0; x < outw; x++) xi[x] = std::min(static_cast<int>(x * ws), b.w - 1);
            for (int y = 0; y < outh; y++) yi[y] = std::min(static_cast<int>(y * hs), b.h - 1);
            parallel_for(channels, opt.num_threads, t.total(), [&](int q, int) {
                // For a 2-dim blob channels is 1, so only q 0 is used.
                const float* in = static_cast<const float*>(b.data) + b.cstep * q;
                float* out = static_cast<float*>(t.data) + t.cstep * q;
                for (int y = 0; y < outh; y++)
                    for (int x = 0; x < outw; x++) out[y * outw + x] = in[yi[y] * b.w + xi[x]];
            });
            return 0;
        }
        // Resampling is separable: a horizontal pass fills rows (b.h x outw per channel), then a
        // vertical pass reads from rows.
        const bool cubic = type_ == 3;
        const int ntap = cubic ? 4 : 2;
        const std::vector<Taps> xt = resample_taps(b.w, outw, cubic, align_corner_);
        // A 2-dim blob keeps its height, so no vertical taps are built.
        const std::vector<Taps> yt = b.dims == 2 ? std::vector<Taps>() : resample_taps(b.h, outh, cubic, align_corner_);
        parallel_for(channels, opt.num_threads, t.total() * ntap, [&](int q, int) {
            const float* in = static_cast<const float*>(b.data) + b.cstep * q;
            float* out = static_cast<float*>(t.data) + t.cstep * q;
            // Each channel task gets its own buffer.
            std::vector<float> rows(static_cast<size_t>(b.h) * outw);
            for (int y = 0; y < b.h; y++)
                for (int x = 0; x < outw; x++) {
                    float v = 0.f;
                    for (int k = 0; k < ntap; k++) v += xt[x].weight[k] * in[y * b.w + xt[x].index[k]];
                    rows[static_cast<size_t>(y) * outw + x] = v;
                }
            if (b.dims == 2) {
                // Here the horizontal result is already the output, of size outw x b.h.
                std::copy(rows.begin(), rows.end(), out);
                return;
            }
            for (int y = 0; y < outh; y++)
                for (int x = 0; x < outw; x++) {
                    float v = 0.f;
                    for (int k = 0; k < ntap; k++)
                        v += yt[y].weight[k] * rows[static_cast<size_t>(yt[y].index[k]) * outw + x];
                    out[y * outw + x] = v;
                }
        });
        return 0;
    }

    // type_ 1 is nearest, 2 bilinear and 3 bicubic. align_corner_ only moves the bilinear and
    // bicubic taps.
    int type_ = 1, out_w_ = 0, out_h_ = 0, dynamic_ = 0, align_corner_ = 0;
    float hscale_ = 1.f, wscale_ = 1.f;
};

}  // namespace

NCNN_DEFINE_CREATOR(Pooling)
NCNN_DEFINE_CREATOR(Interp)

}  // namespace ncnn
