// Layers with weight matrices: convolutions (regular, grouped, depthwise),
// transposed convolutions and fully connected layers.
#include <cstring>
#include <vector>

#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layer_util.h"

namespace ncnn {

namespace {

// Parameters shared by the convolution layers.
struct ConvParams {
    int num_output = 0;
    int kw = 0, kh = 0, dw = 1, dh = 1, sw = 1, sh = 1;
    int pl = 0, pr = 0, pt = 0, pb = 0;
    float pad_value = 0.f;
    int bias_term = 0;
    int weight_data_size = 0;
    int group = 1;
    int int8_scale_term = 0;
    Activation act;
    int ext_w() const { return dw * (kw - 1) + 1; }
    int ext_h() const { return dh * (kh - 1) + 1; }
    int maxk() const { return kw * kh; }
    // Input channels per group implied by the weight count; 0 when it does
    // not divide.
    int inch_per_group() const {
        const long long per = static_cast<long long>(maxk()) * num_output;
        return per > 0 && weight_data_size % per == 0 ? static_cast<int>(weight_data_size / per) : 0;
    }

    int load(const ParamDict& pd, bool with_group) {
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
        pad_value = pd.get(18, 0.f);
        bias_term = pd.get(5, 0);
        weight_data_size = pd.get(6, 0);
        group = with_group ? pd.get(7, 1) : 1;
        int8_scale_term = pd.get(8, 0);
        if (pd.get(19, 0) != 0) return -1;  // weights from a blob are not supported
        if (!act.set(pd.get(9, 0), pd.get(10, Mat()))) return -1;
        if (num_output <= 0 || kw <= 0 || kh <= 0 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || group <= 0) return -1;
        if (num_output % group != 0 || weight_data_size <= 0 || inch_per_group() == 0) return -1;
        for (int p : {pl, pr, pt, pb})
            if (p < 0 && p != -233 && p != -234) return -1;
        return 0;
    }

    // Weights, bias and (for 8-bit weights) the scales that turn the stored
    // integers back into floats.
    int load_weights(const ModelBin& mb, Mat& weights, Mat& bias) const {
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
            const int per_output = weight_data_size / num_output;
            for (int p = 0; p < num_output; p++)
                for (int i = 0; i < per_output; i++) w[static_cast<size_t>(p) * per_output + i] /= scales[p] == 0.f ? 1.f : scales[p];
            weights = w;
        }
        return 0;
    }
};

// Input with the layer's padding added, as the explicit pads or the
// SAME_UPPER (-233) / SAME_LOWER (-234) rules give it.
Mat pad_input(const Mat& b, const ConvParams& cp, const Option& opt) {
    int l = cp.pl, r = cp.pr, t = cp.pt, bo = cp.pb;
    if (l == -233 || l == -234) {
        const int wpad = std::max(cp.ext_w() + (b.w - 1) / cp.sw * cp.sw - b.w, 0);
        const int hpad = std::max(cp.ext_h() + (b.h - 1) / cp.sh * cp.sh - b.h, 0);
        const bool upper = l == -233;
        l = upper ? wpad / 2 : wpad - wpad / 2;
        r = wpad - l;
        t = upper ? hpad / 2 : hpad - hpad / 2;
        bo = hpad - t;
    }
    l = std::max(l, 0), r = std::max(r, 0), t = std::max(t, 0), bo = std::max(bo, 0);
    if (l == 0 && r == 0 && t == 0 && bo == 0) return b;
    Mat padded;
    copy_make_border(b, padded, t, bo, l, r, BORDER_CONSTANT, cp.pad_value, opt);
    return padded;
}

// Gathers kGemmN columns of the im2col matrix (zero past nv) into dst.
void pack_columns(const float* src, const std::vector<size_t>& koff, const size_t* coff, int nv, float* dst) {
    const bool contiguous = coff[nv - 1] - coff[0] == static_cast<size_t>(nv - 1);
    const size_t K = koff.size();
    for (size_t k = 0; k < K; k++, dst += kGemmN) {
        const float* s = src + koff[k];
        if (contiguous && nv == kGemmN) {
            s += coff[0];
            for (int j = 0; j < kGemmN; j++) dst[j] = s[j];
            continue;
        }
        int j = 0;
        for (; j < nv; j++) dst[j] = s[coff[j]];
        for (; j < kGemmN; j++) dst[j] = 0.f;
    }
}

// out channels [oc0, oc0 + A.M) = A x im2col(in channels [ic0, ...)) + bias,
// then the activation.
void conv_gemm(const PackedWeights& A, const Mat& in, int ic0, const ConvParams& cp, Mat& out, int oc0, const Mat& bias, const Option& opt) {
    const int K = A.K;
    const int N = out.w * out.h;
    const int W = in.w;
    std::vector<size_t> koff(K);
    for (int k = 0, ic = 0; ic < K / cp.maxk(); ic++)
        for (int ky = 0; ky < cp.kh; ky++)
            for (int kx = 0; kx < cp.kw; kx++, k++) koff[k] = in.cstep * (ic0 + ic) + static_cast<size_t>(ky) * cp.dh * W + kx * cp.dw;
    std::vector<size_t> coff(N);
    for (int oy = 0, n = 0; oy < out.h; oy++)
        for (int ox = 0; ox < out.w; ox++, n++) coff[n] = static_cast<size_t>(oy) * cp.sh * W + static_cast<size_t>(ox) * cp.sw;

    const int panels_n = (N + kGemmN - 1) / kGemmN;
    const int panels_m = A.panels();
    const int threads = std::max(opt.num_threads, 1);
    // split the weight rows too when there are few column panels per thread
    const int m_split = std::min(panels_m, std::max(1, (2 * threads + panels_n - 1) / panels_n));
    const int tasks = panels_n * m_split;
    const float* src = static_cast<const float*>(in.data);
    const Kernels& kern = kernels();
    // a 1x1 convolution with stride 1 reads its columns straight from the input
    const bool direct = cp.kw == 1 && cp.kh == 1 && cp.sw == 1 && cp.sh == 1 && in.w == out.w && in.h == out.h;
    // no activation or ReLU are applied by the tile kernel itself
    const bool relu = cp.act.type == 1;
    const bool fused = cp.act.type <= 1;

#pragma omp parallel num_threads(threads)
    {
        Mat packed(K * kGemmN);
        alignas(32) float acc[kGemmM * kGemmN];
        int packed_panel = -1;
#pragma omp for schedule(dynamic)
        for (int task = 0; task < tasks; task++) {
            const int pn = task / m_split;
            const int ms = task % m_split;
            const int n0 = pn * kGemmN;
            const int nv = std::min(kGemmN, N - n0);
            const float* b = packed;
            size_t ldb = kGemmN;
            if (direct && nv == kGemmN) {
                b = src + in.cstep * ic0 + n0;
                ldb = in.cstep;
            } else if (packed_panel != pn) {
                pack_columns(src, koff, coff.data() + n0, nv, packed);
                packed_panel = pn;
            }
            const int pm_begin = panels_m * ms / m_split, pm_end = panels_m * (ms + 1) / m_split;
            for (int pm = pm_begin; pm < pm_end; pm++) {
                const int rows = std::min(kGemmM, A.M - pm * kGemmM);
                float bv[kGemmM] = {};
                for (int r = 0; r < rows && !bias.empty(); r++) bv[r] = bias[oc0 + pm * kGemmM + r];
                float* o = static_cast<float*>(out.data) + out.cstep * (oc0 + pm * kGemmM) + n0;
                const bool whole = rows == kGemmM && nv == kGemmN;
                kern.gemm_tile(A.panel(pm), b, ldb, K, bv, relu, whole ? o : acc, whole ? out.cstep : kGemmN);
                for (int r = 0; r < rows; r++, o += out.cstep) {
                    if (!whole) std::memcpy(o, acc + r * kGemmN, nv * sizeof(float));
                    if (!fused) cp.act.apply(o, nv);
                }
            }
        }
    }
}

// Regular, grouped and depthwise convolution.
class Convolution : public Layer {
public:
    explicit Convolution(bool grouped = false) : grouped_(grouped) { one_blob_only = true; }
    int load_param(const ParamDict& pd) override { return cp_.load(pd, grouped_); }
    int load_model(const ModelBin& mb) override { return cp_.load_weights(mb, weights_, bias_); }
    int create_pipeline(const Option&) override {
        const int inch_g = cp_.inch_per_group();
        const int outg = cp_.num_output / cp_.group;
        depthwise_ = cp_.group > 1 && inch_g == 1 && outg == 1;
        if (depthwise_) return 0;
        packed_.resize(cp_.group);
        const int K = inch_g * cp_.maxk();
        for (int g = 0; g < cp_.group; g++) pack_weights(static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * K, outg, K, packed_[g]);
        return 0;
    }
    int destroy_pipeline(const Option&) override {
        packed_.clear();
        return 0;
    }

    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        if (b.dims != 3 || b.c != cp_.inch_per_group() * cp_.group) return -1;
        const Mat in = pad_input(b, cp_, opt);
        if (in.empty()) return -100;
        if (in.w < cp_.ext_w() || in.h < cp_.ext_h()) return -1;
        const int outw = (in.w - cp_.ext_w()) / cp_.sw + 1;
        const int outh = (in.h - cp_.ext_h()) / cp_.sh + 1;
        Mat out(outw, outh, cp_.num_output);
        if (out.empty()) return -100;
        if (depthwise_) {
            forward_depthwise(in, out, opt);
        } else {
            const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group;
            for (int g = 0; g < cp_.group; g++) conv_gemm(packed_[g], in, g * inch_g, cp_, out, g * outg, bias_, opt);
        }
        top = out;
        return 0;
    }

private:
    void forward_depthwise(const Mat& in, Mat& out, const Option& opt) const {
        const Kernels& kern = kernels();
        const bool k3 = cp_.kw == 3 && cp_.kh == 3 && cp_.dw == 1 && cp_.dh == 1;
        const bool fast = k3 && cp_.sw == cp_.sh && (cp_.sw == 1 || cp_.sw == 2);
        const int half_w = (in.w + 1) / 2;
        const int maxk = cp_.maxk();
#pragma omp parallel num_threads(opt.num_threads)
        {
            Mat halves;
            if (fast && cp_.sw == 2) halves.create(half_w, in.h, 2);
#pragma omp for
            for (int q = 0; q < in.c; q++) {
                const float* src = in.channel(q);
                float* dst = out.channel(q);
                const float* k = static_cast<const float*>(weights_) + static_cast<size_t>(q) * maxk;
                const float bv = bias_.empty() ? 0.f : bias_[q];
                if (fast && cp_.sw == 1) {
                    kern.dw3x3_s1(src, in.w, dst, out.w, out.h, k, bv);
                } else if (fast) {
                    float* even = halves.channel(0);
                    float* odd = halves.channel(1);
                    for (int y = 0; y < in.h; y++) {
                        const float* r = src + static_cast<size_t>(y) * in.w;
                        float* e = even + static_cast<size_t>(y) * half_w;
                        float* o = odd + static_cast<size_t>(y) * half_w;
                        for (int x = 0; x < half_w; x++) {
                            e[x] = r[2 * x];
                            o[x] = 2 * x + 1 < in.w ? r[2 * x + 1] : 0.f;
                        }
                    }
                    kern.dw3x3_s2(even, odd, half_w, dst, out.w, out.h, k, bv);
                } else {
                    for (int y = 0; y < out.h; y++)
                        for (int x = 0; x < out.w; x++) {
                            float s = bv;
                            for (int ky = 0; ky < cp_.kh; ky++) {
                                const float* r = src + static_cast<size_t>(y * cp_.sh + ky * cp_.dh) * in.w + x * cp_.sw;
                                for (int kx = 0; kx < cp_.kw; kx++) s += k[ky * cp_.kw + kx] * r[kx * cp_.dw];
                            }
                            dst[y * out.w + x] = s;
                        }
                }
                cp_.act.apply(dst, static_cast<size_t>(out.w) * out.h);
            }
        }
    }

    bool grouped_;
    bool depthwise_ = false;
    ConvParams cp_;
    Mat weights_, bias_;
    std::vector<PackedWeights> packed_;
};

class ConvolutionDepthWise : public Convolution {
public:
    ConvolutionDepthWise() : Convolution(true) {}
};

// Transposed convolution (grouped when built as the depthwise type).
class Deconvolution : public Layer {
public:
    explicit Deconvolution(bool grouped = false) : grouped_(grouped) { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        if (cp_.load(pd, grouped_) != 0) return -1;
        out_pad_r_ = pd.get(18, 0);
        out_pad_b_ = pd.get(19, out_pad_r_);
        out_w_ = pd.get(20, 0);
        out_h_ = pd.get(21, 0);
        return out_pad_r_ >= 0 && out_pad_b_ >= 0 ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override { return cp_.load_weights(mb, weights_, bias_); }

    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        const int inch_g = cp_.inch_per_group();
        if (b.dims != 3 || b.c != inch_g * cp_.group) return -1;
        const int outg = cp_.num_output / cp_.group;
        const int maxk = cp_.maxk();
        const int fw = (b.w - 1) * cp_.sw + cp_.ext_w() + out_pad_r_;
        const int fh = (b.h - 1) * cp_.sh + cp_.ext_h() + out_pad_b_;
        Mat full(fw, fh, cp_.num_output);
        if (full.empty()) return -100;
#pragma omp parallel for num_threads(opt.num_threads)
        for (int p = 0; p < cp_.num_output; p++) {
            const int g = p / outg;
            float* o = full.channel(p);
            std::fill(o, o + static_cast<size_t>(fw) * fh, bias_.empty() ? 0.f : bias_[p]);
            const float* wp = static_cast<const float*>(weights_) + static_cast<size_t>(p) * inch_g * maxk;
            for (int qi = 0; qi < inch_g; qi++) {
                const float* in = b.channel(g * inch_g + qi);
                for (int ky = 0; ky < cp_.kh; ky++)
                    for (int kx = 0; kx < cp_.kw; kx++) {
                        const float wv = wp[qi * maxk + ky * cp_.kw + kx];
                        for (int y = 0; y < b.h; y++) {
                            float* orow = o + static_cast<size_t>(y * cp_.sh + ky * cp_.dh) * fw + kx * cp_.dw;
                            const float* irow = in + static_cast<size_t>(y) * b.w;
                            for (int x = 0; x < b.w; x++) orow[x * cp_.sw] += wv * irow[x];
                        }
                    }
            }
            cp_.act.apply(o, static_cast<size_t>(fw) * fh);
        }
        // remove the padding from the full output
        int l = cp_.pl, r = cp_.pr, t = cp_.pt, bo = cp_.pb;
        if ((l == -233 || l == -234) && out_w_ > 0 && out_h_ > 0) {
            const int wcut = fw - out_w_, hcut = fh - out_h_;
            const bool upper = l == -233;
            l = upper ? wcut / 2 : wcut - wcut / 2;
            r = wcut - l;
            t = upper ? hcut / 2 : hcut - hcut / 2;
            bo = hcut - t;
        }
        l = std::max(l, 0), r = std::max(r, 0), t = std::max(t, 0), bo = std::max(bo, 0);
        if (l == 0 && r == 0 && t == 0 && bo == 0) {
            top = full;
            return 0;
        }
        const int ow = fw - l - r, oh = fh - t - bo;
        if (ow <= 0 || oh <= 0) return -1;
        top.create(ow, oh, cp_.num_output);
        if (top.empty()) return -100;
        for (int p = 0; p < cp_.num_output; p++)
            for (int y = 0; y < oh; y++) std::memcpy(top.channel(p).row(y), full.channel(p).row(y + t) + l, ow * sizeof(float));
        return 0;
    }

private:
    bool grouped_;
    ConvParams cp_;
    int out_pad_r_ = 0, out_pad_b_ = 0, out_w_ = 0, out_h_ = 0;
    Mat weights_, bias_;
};

class DeconvolutionDepthWise : public Deconvolution {
public:
    DeconvolutionDepthWise() : Deconvolution(true) {}
};

class InnerProduct : public Layer {
public:
    InnerProduct() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        num_output_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        weight_data_size_ = pd.get(2, 0);
        int8_scale_term_ = pd.get(8, 0);
        if (!act_.set(pd.get(9, 0), pd.get(10, Mat()))) return -1;
        if (num_output_ <= 0 || weight_data_size_ <= 0 || weight_data_size_ % num_output_ != 0) return -1;
        return 0;
    }
    int load_model(const ModelBin& mb) override {
        weights_ = mb.load(weight_data_size_, 0);
        if (weights_.empty()) return -1;
        if (bias_term_) {
            bias_ = mb.load(num_output_, 1);
            if (bias_.empty()) return -1;
        }
        if (int8_scale_term_) {
            const Mat scales = mb.load(num_output_, 1);
            if (scales.empty() || mb.load(1, 1).empty()) return -1;
            Mat w = weights_.clone();
            const int inch = weight_data_size_ / num_output_;
            for (int p = 0; p < num_output_; p++)
                for (int i = 0; i < inch; i++) w[static_cast<size_t>(p) * inch + i] /= scales[p] == 0.f ? 1.f : scales[p];
            weights_ = w;
        }
        return 0;
    }
    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        const int inch = weight_data_size_ / num_output_;
        const Kernels& kern = kernels();
        if (b.dims == 2 && b.w == inch && b.h > 1) {
            // one output row per input row
            Mat out(num_output_, b.h);
            if (out.empty()) return -100;
#pragma omp parallel for num_threads(opt.num_threads)
            for (int y = 0; y < b.h; y++)
                for (int p = 0; p < num_output_; p++) out.row(y)[p] = output(kern, b.row(y), p, inch);
            top = out;
            return 0;
        }
        const Mat flat = b.reshape(b.w * b.h * b.c);
        if (flat.empty() || flat.w != inch) return -1;
        Mat out(num_output_);
        if (out.empty()) return -100;
#pragma omp parallel for num_threads(opt.num_threads)
        for (int p = 0; p < num_output_; p++) out[p] = output(kern, flat, p, inch);
        top = out;
        return 0;
    }

private:
    float output(const Kernels& kern, const float* x, int p, int inch) const {
        const float s = kern.dot(static_cast<const float*>(weights_) + static_cast<size_t>(p) * inch, x, inch);
        return act_.apply(s + (bias_.empty() ? 0.f : bias_[p]));
    }

    int num_output_ = 0, bias_term_ = 0, weight_data_size_ = 0, int8_scale_term_ = 0;
    Activation act_;
    Mat weights_, bias_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Convolution)
NCNN_DEFINE_CREATOR(ConvolutionDepthWise)
NCNN_DEFINE_CREATOR(Deconvolution)
NCNN_DEFINE_CREATOR(DeconvolutionDepthWise)
NCNN_DEFINE_CREATOR(InnerProduct)

}  // namespace ncnn
