// Layers with weight matrices: convolutions (regular, grouped, depthwise),
// transposed convolutions and fully connected layers.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "nn/kernels.h"
#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Parameters shared by the convolution layers.
struct ConvParams {
    int num_output = 0;
    // kw and kh are the kernel size. dw and dh space the kernel taps (see ext_w). sw and sh are
    // the strides.
    int kw = 0, kh = 0, dw = 1, dh = 1, sw = 1, sh = 1;
    // Pads for each side. A left pad of -233 or -234 selects the automatic rules in input_pads.
    int pl = 0, pr = 0, pt = 0, pb = 0;
    float pad_value = 0.f;
    int bias_term = 0;
    int weight_data_size = 0;
    int group = 1;
    int int8_scale_term = 0;
    Activation act;
    // Width the kernel covers once its taps are spaced out. For example, kw 3 with dw 2 covers 5
    // columns.
    int ext_w() const { return dw * (kw - 1) + 1; }
    int ext_h() const { return dh * (kh - 1) + 1; }
    int maxk() const { return kw * kh; }
    // Input channels per group implied by the weight count; 0 when it does
    // not divide.
    int inch_per_group() const {
        // Example: a 3x3 kernel, 16 outputs and 576 weights give 576 / (9 * 16) = 4 input channels
        // per group.
        const long long per = static_cast<long long>(maxk()) * num_output;
        return per > 0 && weight_data_size % per == 0 ? static_cast<int>(weight_data_size / per) : 0;
    }

    // Unset keys fall back in a chain: kh to kw, dh to dw, sh to sw, the right and top pads to the
    // left pad, and the bottom pad to the top pad. Returns -1 for any of these: a nonpositive
    // size, stride, spacing or group; outputs not divisible by group; a weight count that does not
    // divide; or a negative pad other than -233 or -234.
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
        // The model stores values in a fixed order. Weights come first, then the bias when
        // bias_term is set. When int8_scale_term is set, per-output scales and one more value
        // follow, plus one further value when int8_scale_term exceeds 100. Only the per-output
        // scales are used.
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
            // Each output's weights are divided by that output's scale. A zero scale is treated as
            // 1. Example: a stored 64 with scale 32 becomes 2.
            Mat w = weights.clone();
            const int per_output = weight_data_size / num_output;
            for (int p = 0; p < num_output; p++)
                for (int i = 0; i < per_output; i++)
                    w[static_cast<size_t>(p) * per_output + i] /= scales[p] == 0.f ? 1.f : scales[p];
            weights = w;
        }
        return 0;
    }
};

// Padding of each side of the input, from the explicit pads or the
// SAME_UPPER (-233) / SAME_LOWER (-234) rules.
struct Pads {
    int l, r, t, b;
};

// Explicit pads pass through. A left pad of -233 or -234 replaces all four pads with the total
// each axis needs so the strided kernel positions fit inside the padded input.
Pads input_pads(const Mat& in, const ConvParams& cp) {
    Pads p{cp.pl, cp.pr, cp.pt, cp.pb};
    if (p.l == -233 || p.l == -234) {
        // Example: width 7, stride 2 and span 3 give 3 + 6 - 7 = 2, which is one column on each
        // side.
        const int wpad = std::max(cp.ext_w() + (in.w - 1) / cp.sw * cp.sw - in.w, 0);
        const int hpad = std::max(cp.ext_h() + (in.h - 1) / cp.sh * cp.sh - in.h, 0);
        const bool upper = p.l == -233;
        // -233 puts the odd extra unit on the right and bottom, and -234 puts it on the left and
        // top. A total of 3 splits as 1 and 2, or 2 and 1.
        p.l = upper ? wpad / 2 : wpad - wpad / 2;
        p.r = wpad - p.l;
        p.t = upper ? hpad / 2 : hpad - hpad / 2;
        p.b = hpad - p.t;
    }
    // Any pad still negative becomes 0. This includes -233 or -234 given for a side other than the
    // left.
    p.l = std::max(p.l, 0), p.r = std::max(p.r, 0), p.t = std::max(p.t, 0), p.b = std::max(p.b, 0);
    return p;
}

// The padded input plane split by column phase for a horizontal stride s:
// phase f holds the padded columns f, f + s, f + 2s, ... so that a strided
// convolution reads consecutive values. Each phase is a plane of
// phase_w x padded height.
struct Phased {
    int s;
    int padded_w, padded_h;
    // Columns per phase plane, which is the padded width divided by s and rounded up. A padded
    // width of 9 with s 2 gives 5.
    int phase_w;
};

Phased phased_layout(const Mat& in, const Pads& p, int s) {
    const int pw = in.w + p.l + p.r;
    return {s, pw, in.h + p.t + p.b, (pw + s - 1) / s};
}

// d[i] = r[2 * i] for i < n, reading nothing past r[2 * n - 2].
void gather_even(const float* r, float* d, int n) {
    int i = 0;
    // Each step makes eight outputs from two loads of eight. The loop condition keeps the last
    // value read, r[2 * i + 15], at or before r[2 * n - 3]. The scalar loop finishes the rest.
    for (; i + 8 < n; i += 8) {
        const __m256 v0 = _mm256_loadu_ps(r + 2 * i), v1 = _mm256_loadu_ps(r + 2 * i + 8);
        // lo holds the first four floats of each load and hi the last four. Taking elements 0 and
        // 2 from each 128-bit lane yields r[0], r[2], ..., r[14] in order.
        const __m256 lo = _mm256_permute2f128_ps(v0, v1, 0x20), hi = _mm256_permute2f128_ps(v0, v1, 0x31);
        _mm256_storeu_ps(d + i, _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    }
    for (; i < n; i++) d[i] = r[2 * i];
}

// Writes one channel in the phased layout, phase planes `step` floats apart.
void write_phased(const float* src, int w, int h, const Pads& p, float value, const Phased& ph, float* dst,
                  size_t step) {
    // Rows above or below the source get the pad value in every phase plane.
    for (int y = 0; y < ph.padded_h; y++) {
        const int sy = y - p.t;
        const float* row = sy >= 0 && sy < h ? src + static_cast<size_t>(sy) * w : nullptr;
        for (int f = 0; f < ph.s; f++) {
            float* d = dst + step * f + static_cast<size_t>(y) * ph.phase_w;
            if (!row) {
                std::fill(d, d + ph.phase_w, value);
                continue;
            }
            // phase column i reads source column i * s + f - left pad
            const int first = std::min(std::max((p.l - f + ph.s - 1) / ph.s, 0), ph.phase_w);
            const int last = std::min(std::max((w - 1 + p.l - f) / ph.s + 1, first), ph.phase_w);
            std::fill(d, d + first, value);
            const float* r = row + (first * ph.s + f - p.l);
            // Stride 1 copies the row. Stride 2 uses the vector gather, and larger strides step
            // through the row one value at a time.
            if (ph.s == 1)
                std::memcpy(d + first, r, (last - first) * sizeof(float));
            else if (ph.s == 2)
                gather_even(r, d + first, last - first);
            else
                for (int i = first; i < last; i++) d[i] = r[(i - first) * ph.s];
            std::fill(d + last, d + ph.phase_w, value);
        }
    }
}

// Offset of padded input position (y, x) of channel c in a phased blob.
size_t phased_offset(const Phased& ph, size_t cstep, int c, int y, int x) {
    // Channel c owns s consecutive phase planes; x picks plane x % s and column x / s. Example: s
    // 2 and x 5 give plane 2c + 1, column 2. With s 1 this is a plain plane offset.
    return cstep * (static_cast<size_t>(c) * ph.s + x % ph.s) + static_cast<size_t>(y) * ph.phase_w + x / ph.s;
}

// Gathers kGemmN columns of the im2col matrix (zero past nv) into dst.
void pack_columns(const float* src, const std::vector<size_t>& koff, const size_t* coff, int nv, float* dst) {
    // Writes one kGemmN-wide row of dst per entry of koff. Columns past nv are zeroed so the tile
    // kernel can read a full panel.
    const size_t K = koff.size();
    for (size_t k = 0; k < K; k++, dst += kGemmN) {
        const float* s = src + koff[k];
        int j = 0;
        for (; j < nv; j++) dst[j] = s[coff[j]];
        for (; j < kGemmN; j++) dst[j] = 0.f;
    }
}

// out channels [oc0, oc0 + A.M) = A x im2col(in channels [ic0, ...)) + bias,
// then the activation. `in` is the input in the phased layout `ph`. A tile
// whose columns are consecutive in the input reads them in place (the
// im2col matrix is never built); other tiles gather theirs first.
void conv_gemm(const PackedWeights& A, const Mat& in, const Phased& ph, int ic0, const ConvParams& cp, Mat& out,
               int oc0, const Mat& bias, const Option& opt) {
    // The K rows run by input channel first, then kernel row, then kernel column, matching the
    // order of one output's packed weights.
    const int K = A.K;
    const int N = out.w * out.h;
    std::vector<size_t> koff(K), packed_rows(K);
    // koff[k] is the offset of tap (ky * dh, kx * dw) of channel ic0 + ic. Adding column_offset(n)
    // moves that offset to output n's window. This works because output column ox starts at padded
    // column ox * sw, which is column ox of phase 0.
    for (int k = 0, ic = 0; ic < K / cp.maxk(); ic++)
        for (int ky = 0; ky < cp.kh; ky++)
            for (int kx = 0; kx < cp.kw; kx++, k++)
                koff[k] = phased_offset(ph, in.cstep, ic0 + ic, ky * cp.dh, kx * cp.dw);
    for (int k = 0; k < K; k++) packed_rows[k] = static_cast<size_t>(k) * kGemmN;
    // input offset of output column n
    auto column_offset = [&](int n) { return static_cast<size_t>(n / out.w) * cp.sh * ph.phase_w + n % out.w; };

    const int panels_n = (N + kGemmN - 1) / kGemmN;
    const int panels_m = A.panels();
    const int threads = std::max(opt.num_threads, 1);
    // split the weight rows too when there are few column panels per thread
    const int m_split = std::min(panels_m, std::max(1, (2 * threads + panels_n - 1) / panels_n));
    const int tasks = panels_n * m_split;
    const float* src = static_cast<const float*>(in.data);
    const Kernels& kern = kernels();
    // no activation or ReLU are applied by the tile kernel itself
    const bool relu = cp.act.type == 1;
    const bool fused = cp.act.type <= 1;

    // per thread: the gathered column panel and which panel it holds
    struct Scratch {
        Mat packed;
        int panel = -1;
    };
    std::vector<Scratch> scratch(threads);
    parallel_for(tasks, threads, static_cast<size_t>(K) * N * A.M, [&](int task, int slot) {
        const int pn = task / m_split;
        const int ms = task % m_split;
        const int n0 = pn * kGemmN;
        const int nv = std::min(kGemmN, N - n0);
        size_t coff[kGemmN];
        for (int j = 0; j < nv; j++) coff[j] = column_offset(n0 + j);
        const float* b;
        const size_t* rows;
        // A full panel whose first and last offsets differ by nv - 1 lies on one input row, as
        // when all its columns sit in one output row. Such a panel is read straight from the
        // input, with koff as its row offsets.
        if (nv == kGemmN && coff[nv - 1] - coff[0] == static_cast<size_t>(nv - 1)) {
            b = src + coff[0];
            rows = koff.data();
        } else {
            Scratch& sc = scratch[slot];
            // The gathered panel stays in this slot's scratch. It is rebuilt only when the slot
            // moves to another column panel, so weight-row splits of one panel on the same slot
            // share it.
            if (sc.packed.empty()) sc.packed.create(K * kGemmN);
            if (sc.panel != pn) {
                pack_columns(src, koff, coff, nv, sc.packed);
                sc.panel = pn;
            }
            b = sc.packed;
            rows = packed_rows.data();
        }
        alignas(32) float acc[kGemmM * kGemmN];
        // Weight panels are split evenly across the splits. For example, 5 panels in 2 splits give
        // ranges 0 to 2 and 2 to 5.
        const int pm_begin = panels_m * ms / m_split, pm_end = panels_m * (ms + 1) / m_split;
        for (int pm = pm_begin; pm < pm_end; pm++) {
            const int rows_valid = std::min(kGemmM, A.M - pm * kGemmM);
            float bv[kGemmM] = {};
            // Bias is loaded for the valid rows only. Without a bias the values stay zero.
            for (int r = 0; r < rows_valid && !bias.empty(); r++) bv[r] = bias[oc0 + pm * kGemmM + r];
            float* o = static_cast<float*>(out.data) + out.cstep * (oc0 + pm * kGemmM) + n0;
            // Full tiles go straight into the output with stride cstep. Partial tiles go through
            // acc, and only their valid rows and columns are copied out.
            const bool whole = rows_valid == kGemmM && nv == kGemmN;
            kern.gemm_tile(A.panel(pm), b, rows, K, bv, relu, whole ? o : acc, whole ? out.cstep : kGemmN);
            for (int r = 0; r < rows_valid; r++, o += out.cstep) {
                if (!whole) std::memcpy(o, acc + r * kGemmN, nv * sizeof(float));
                if (!fused) cp.act.apply(o, nv);
            }
        }
    });
}

// 3x3 stride-1 convolution by Winograd's minimal filtering F(2x2, 3x3):
// every 2x2 output tile comes from a 4x4 input tile with 16 products per
// (input, output) channel pair instead of 36. The 16 transformed positions
// are 16 matrix products of (outputs x inputs) by (inputs x tiles).
class Winograd3x3 {
  public:
    // Accepts only 3x3 kernels with stride 1 on both axes, no tap spacing and a single group, with
    // at least 8 input and 8 output channels.
    static bool suits(const ConvParams& cp, int inch) {
        return cp.kw == 3 && cp.kh == 3 && cp.sw == 1 && cp.sh == 1 && cp.dw == 1 && cp.dh == 1 && cp.group == 1 &&
               inch >= 8 && cp.num_output >= 8;
    }

    // U = G g G^T for every (output, input) pair, packed per position.
    void prepare(const float* weights, int outch, int inch) {
        // The weights are read as outch by inch by 9. u holds 16 matrices of outch rows by inch
        // columns, one for each transformed position e = i * 4 + j.
        std::vector<float> u(static_cast<size_t>(16) * outch * inch);
        for (int p = 0; p < outch; p++)
            for (int q = 0; q < inch; q++) {
                const float* g = weights + (static_cast<size_t>(p) * inch + q) * 9;
                float t[4][3];  // G g
                // The transform makes four rows from the kernel's three rows: g0, (g0 + g1 + g2) /
                // 2, (g0 - g1 + g2) / 2 and g2. The loop over i then applies the same transform
                // across columns.
                for (int j = 0; j < 3; j++) {
                    t[0][j] = g[j];
                    t[1][j] = 0.5f * (g[j] + g[3 + j] + g[6 + j]);
                    t[2][j] = 0.5f * (g[j] - g[3 + j] + g[6 + j]);
                    t[3][j] = g[6 + j];
                }
                for (int i = 0; i < 4; i++) {
                    const float r[4] = {t[i][0], 0.5f * (t[i][0] + t[i][1] + t[i][2]),
                                        0.5f * (t[i][0] - t[i][1] + t[i][2]), t[i][2]};
                    for (int j = 0; j < 4; j++) u[(static_cast<size_t>(i * 4 + j) * outch + p) * inch + q] = r[j];
                }
            }
        packed_.resize(16);
        for (int e = 0; e < 16; e++)
            pack_weights(u.data() + static_cast<size_t>(e) * outch * inch, outch, inch, packed_[e]);
    }

    // in: the padded input (plain planes); out: the output, sized already.
    int run(const Mat& in, Mat& out, const Mat& bias, const Activation& act, const Option& opt) const {
        const int inch = in.c, outch = out.c;
        // Each tile is 2x2 outputs, and odd sizes round up. A 7x5 output has 4 x 3 = 12 tiles.
        const int tw = (out.w + 1) / 2, th = (out.h + 1) / 2;
        const int tiles = tw * th;
        // tiles rounded up to whole column panels; the rows of one channel are
        // kept off multiples of 4 KiB apart, which would share cache sets
        int npad = (tiles + kGemmN - 1) / kGemmN * kGemmN;
        // The tile count is rounded up to whole panels. A count that is a multiple of 1024 floats
        // gets one more panel.
        if (npad % 1024 == 0) npad += kGemmN;
        Mat v(npad, 16, inch);   // transformed input: channel, position, tile
        Mat m(npad, 16, outch);  // products: output channel, position, tile
        if (v.empty() || m.empty()) return -100;
        // Stage 1 runs one task per input channel. Each 4x4 tile starts every 2 rows and columns,
        // so neighbouring tiles overlap by 2. The tile becomes B^T d B, with position e of tile t
        // stored at row e, column t of v.
        parallel_for(inch, opt.num_threads, static_cast<size_t>(16) * inch * npad, [&](int q, int) {
            const float* src = in.channel(q);
            float* dst[16];
            for (int e = 0; e < 16; e++) dst[e] = v.channel(q).row(e);
            // Columns past the last tile are zeroed so the padded panels multiply zeros.
            for (int e = 0; e < 16; e++) std::fill(dst[e] + tiles, dst[e] + npad, 0.f);
            for (int t = 0; t < tiles; t++) {
                float d[4][4];
                const int y0 = (t / tw) * 2, x0 = (t % tw) * 2;
                // The input already carries the convolution's pads. A tile hanging over the edge
                // of an odd-sized output reads zeros there.
                if (y0 + 3 < in.h && x0 + 3 < in.w) {
                    for (int i = 0; i < 4; i++) {
                        const float* row = src + static_cast<size_t>(y0 + i) * in.w + x0;
                        for (int j = 0; j < 4; j++) d[i][j] = row[j];
                    }
                } else {
                    // tiles over the bottom or right edge read zeros there
                    for (int i = 0; i < 4; i++)
                        for (int j = 0; j < 4; j++) {
                            const int y = y0 + i, x = x0 + j;
                            d[i][j] = y < in.h && x < in.w ? src[static_cast<size_t>(y) * in.w + x] : 0.f;
                        }
                }
                float r[4][4];  // B^T d
                for (int j = 0; j < 4; j++) {
                    r[0][j] = d[0][j] - d[2][j];
                    r[1][j] = d[1][j] + d[2][j];
                    r[2][j] = d[2][j] - d[1][j];
                    r[3][j] = d[1][j] - d[3][j];
                }
                for (int i = 0; i < 4; i++) {
                    dst[i * 4 + 0][t] = r[i][0] - r[i][2];
                    dst[i * 4 + 1][t] = r[i][1] + r[i][2];
                    dst[i * 4 + 2][t] = r[i][2] - r[i][1];
                    dst[i * 4 + 3][t] = r[i][1] - r[i][3];
                }
            }
        });
        // Within v, input channel k lies k * cstep past channel 0 at the same row and column, so
        // these offsets let gemm_tile step across channels.
        std::vector<size_t> rows(inch);
        for (int k = 0; k < inch; k++) rows[k] = static_cast<size_t>(k) * v.cstep;
        const int panels_n = npad / kGemmN, panels_m = packed_[0].panels();
        const Kernels& kern = kernels();
        // Stage 2 runs one task per (position, column panel) and computes m[e] = U[e] x v[e] with
        // zero bias and no ReLU. Partial output-channel panels go through acc.
        parallel_for(16 * panels_n, opt.num_threads, static_cast<size_t>(16) * outch * inch * npad, [&](int task, int) {
            const int e = task / panels_n, n0 = (task % panels_n) * kGemmN;
            const float zero[kGemmM] = {};
            alignas(32) float acc[kGemmM * kGemmN];
            for (int pm = 0; pm < panels_m; pm++) {
                const int valid = std::min(kGemmM, outch - pm * kGemmM);
                float* o = m.channel(pm * kGemmM).row(e) + n0;
                const bool whole = valid == kGemmM;
                kern.gemm_tile(packed_[e].panel(pm), v.channel(0).row(e) + n0, rows.data(), inch, zero, false,
                               whole ? o : acc, whole ? m.cstep : kGemmN);
                // Full kGemmN columns are copied, since npad is a whole number of panels.
                for (int r = 0; !whole && r < valid; r++)
                    std::memcpy(o + m.cstep * r, acc + r * kGemmN, kGemmN * sizeof(float));
            }
        });
        // Stage 3 runs one task per output channel. A^T m A gives each tile's 2x2 outputs, outputs
        // past an odd edge are skipped, and the bias is added. The activation then runs over the
        // whole plane.
        parallel_for(outch, opt.num_threads, static_cast<size_t>(16) * outch * npad, [&](int p, int) {
            const float* src[16];
            for (int e = 0; e < 16; e++) src[e] = m.channel(p).row(e);
            float* dst = out.channel(p);
            const float bv = bias.empty() ? 0.f : bias[p];
            for (int t = 0; t < tiles; t++) {
                float r[4][2];  // M A
                for (int i = 0; i < 4; i++) {
                    const float m0 = src[i * 4][t], m1 = src[i * 4 + 1][t], m2 = src[i * 4 + 2][t],
                                m3 = src[i * 4 + 3][t];
                    r[i][0] = m0 + m1 + m2;
                    r[i][1] = m1 - m2 - m3;
                }
                const int y0 = (t / tw) * 2, x0 = (t % tw) * 2;
                for (int j = 0; j < 2; j++) {
                    const float y_0 = r[0][j] + r[1][j] + r[2][j], y_1 = r[1][j] - r[2][j] - r[3][j];
                    if (x0 + j >= out.w) continue;
                    // y_0 lands in output row y0, and y_1 lands in row y0 + 1 only if that row
                    // exists.
                    dst[static_cast<size_t>(y0) * out.w + x0 + j] = y_0 + bv;
                    if (y0 + 1 < out.h) dst[static_cast<size_t>(y0 + 1) * out.w + x0 + j] = y_1 + bv;
                }
            }
            act.apply(dst, static_cast<size_t>(out.w) * out.h);
        });
        return 0;
    }

  private:
    std::vector<PackedWeights> packed_;
};

// Regular, grouped and depthwise convolution.
class Convolution : public Layer {
  public:
    // grouped decides whether load reads the group key; when it is false the group is 1.
    explicit Convolution(bool grouped = false) : grouped_(grouped) { one_blob_only = true; }
    int load_param(const ParamDict& pd) override { return cp_.load(pd, grouped_); }
    int load_model(const ModelBin& mb) override { return cp_.load_weights(mb, weights_, bias_); }
    // Picks one of three paths after the weights are loaded. Depthwise is used when each group has
    // one input and one output channel. Winograd is used when suits accepts. Otherwise each group
    // gets one packed matrix of outg rows by inch_g * maxk columns.
    int create_pipeline(const Option&) override {
        const int inch_g = cp_.inch_per_group();
        const int outg = cp_.num_output / cp_.group;
        depthwise_ = cp_.group > 1 && inch_g == 1 && outg == 1;
        if (depthwise_) return 0;
        winograd_ = Winograd3x3::suits(cp_, inch_g);
        if (winograd_) {
            wino_.prepare(weights_, cp_.num_output, inch_g);
            return 0;
        }
        packed_.resize(cp_.group);
        const int K = inch_g * cp_.maxk();
        for (int g = 0; g < cp_.group; g++)
            pack_weights(static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * K, outg, K, packed_[g]);
        return 0;
    }
    int destroy_pipeline(const Option&) override {
        packed_.clear();
        // Drops the packed weights of both the general and the Winograd path.
        wino_ = Winograd3x3();
        return 0;
    }

    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        if (b.dims != 3 || b.c != cp_.inch_per_group() * cp_.group) return -1;
        const Pads pads = input_pads(b, cp_);
        const Phased ph = phased_layout(b, pads, cp_.sw);
        // The padded input must hold at least one full kernel span on each axis.
        if (ph.padded_w < cp_.ext_w() || ph.padded_h < cp_.ext_h()) return -1;
        // Example: padded width 9, span 3 and stride 2 give (9 - 3) / 2 + 1 = 4 columns.
        const int outw = (ph.padded_w - cp_.ext_w()) / cp_.sw + 1;
        const int outh = (ph.padded_h - cp_.ext_h()) / cp_.sh + 1;
        Mat out(outw, outh, cp_.num_output);
        if (out.empty()) return -100;
        if (depthwise_) {
            forward_depthwise(b, pads, ph, out, opt);
            top = out;
            return 0;
        }
        // With horizontal stride 1 and no pads, the input already has the phased layout for s 1
        // and is used directly. The vertical stride is handled by column_offset. Otherwise channel
        // q's s phase planes are written starting at channel q * s.
        const bool plain = cp_.sw == 1 && pads.l == 0 && pads.r == 0 && pads.t == 0 && pads.b == 0;
        Mat in = b;
        if (!plain) {
            in.create(ph.phase_w, ph.padded_h, b.c * ph.s);
            if (in.empty()) return -100;
            parallel_for(b.c, opt.num_threads, in.total(), [&](int q, int) {
                write_phased(b.channel(q), b.w, b.h, pads, cp_.pad_value, ph, in.channel(q * ph.s), in.cstep);
            });
        }
        // suits requires stride 1, so in holds plain planes here, padded when pads exist.
        if (winograd_) {
            const int ret = wino_.run(in, out, bias_, cp_.act, opt);
            if (ret == 0) top = out;
            return ret;
        }
        const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group;
        // Group g reads inch_g input channels starting at g * inch_g and writes outg output
        // channels starting at g * outg.
        for (int g = 0; g < cp_.group; g++) conv_gemm(packed_[g], in, ph, g * inch_g, cp_, out, g * outg, bias_, opt);
        top = out;
        return 0;
    }

  private:
    // Runs one task per channel. Each task pads its channel into the slot's scratch, which holds s
    // phase planes, then convolves it from there.
    void forward_depthwise(const Mat& b, const Pads& pads, const Phased& ph, Mat& out, const Option& opt) const {
        const Kernels& kern = kernels();
        // The fast kernels cover 3x3 kernels without tap spacing at equal strides of 1 or 2. The
        // stride-2 kernel takes both phase planes.
        const bool fast = cp_.kw == 3 && cp_.kh == 3 && cp_.dw == 1 && cp_.dh == 1 && cp_.sw == cp_.sh &&
                          (cp_.sw == 1 || cp_.sw == 2);
        const int maxk = cp_.maxk();
        const size_t plane = static_cast<size_t>(ph.phase_w) * ph.padded_h;
        // per thread: one padded channel at a time, kept in cache
        std::vector<Mat> scratch(std::max(opt.num_threads, 1));
        parallel_for(b.c, opt.num_threads, out.total() * maxk, [&](int q, int slot) {
            Mat& sc = scratch[slot];
            if (sc.empty()) sc.create(static_cast<int>(plane * ph.s));
            float* src = sc;
            write_phased(b.channel(q), b.w, b.h, pads, cp_.pad_value, ph, src, plane);
            float* dst = out.channel(q);
            // With one input and one output per group, channel q's weights are the maxk floats
            // starting at q * maxk.
            const float* k = static_cast<const float*>(weights_) + static_cast<size_t>(q) * maxk;
            const float bv = bias_.empty() ? 0.f : bias_[q];
            if (fast && cp_.sw == 1) {
                kern.dw3x3_s1(src, ph.phase_w, dst, out.w, out.h, k, bv);
            } else if (fast) {
                kern.dw3x3_s2(src, src + plane, ph.phase_w, dst, out.w, out.h, k, bv);
            } else {
                // The general loop reads each tap through phased_offset, using channel 0 and the
                // scratch's plane size as the channel step.
                for (int y = 0; y < out.h; y++)
                    for (int x = 0; x < out.w; x++) {
                        float s = bv;
                        for (int ky = 0; ky < cp_.kh; ky++)
                            for (int kx = 0; kx < cp_.kw; kx++)
                                s += k[ky * cp_.kw + kx] * src[phased_offset(ph, plane, 0, y * cp_.sh + ky * cp_.dh,
                                                                             x * cp_.sw + kx * cp_.dw)];
                        dst[y * out.w + x] = s;
                    }
            }
            cp_.act.apply(dst, static_cast<size_t>(out.w) * out.h);
        });
    }

    bool grouped_;
    // create_pipeline sets these flags to choose forward's path. packed_ is filled only on the
    // general path.
    bool depthwise_ = false;
    bool winograd_ = false;
    Winograd3x3 wino_;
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
    // Uses the convolution parameters, plus extra right and bottom output padding (the bottom
    // defaults to the right). Keys 20 and 21 give target sizes used by the automatic cropping.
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
        // Size before cropping. Input width 4, stride 2, span 3 and output pad 1 give 3 * 2 + 3 +
        // 1 = 10.
        const int fw = (b.w - 1) * cp_.sw + cp_.ext_w() + out_pad_r_;
        const int fh = (b.h - 1) * cp_.sh + cp_.ext_h() + out_pad_b_;
        Mat full(fw, fh, cp_.num_output);
        if (full.empty()) return -100;
        // Runs one task per output channel. The plane is filled with its bias, then every input
        // value of its group is added through each tap at (y * sh + ky * dh, x * sw + kx * dw).
        // The activation runs on the full plane before cropping.
        parallel_for(cp_.num_output, opt.num_threads, full.total() * inch_g * maxk, [&](int p, int) {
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
        });
        // remove the padding from the full output
        int l = cp_.pl, r = cp_.pr, t = cp_.pt, bo = cp_.pb;
        // Automatic cropping needs both target sizes, and it removes the difference from the full
        // size. The odd unit goes right and bottom for -233, left and top for -234. Without
        // targets the negative pads clamp to 0 and nothing is removed.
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
        // Pads that would remove the whole plane return -1.
        if (ow <= 0 || oh <= 0) return -1;
        top.create(ow, oh, cp_.num_output);
        if (top.empty()) return -100;
        // Rows are copied out of the full output, skipping the first t rows and l columns.
        for (int p = 0; p < cp_.num_output; p++)
            for (int y = 0; y < oh; y++)
                std::memcpy(top.channel(p).row(y), full.channel(p).row(y + t) + l, ow * sizeof(float));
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
        // The activation comes from keys 9 and 10, as in convolution. The weight count must divide
        // by the output count, and the quotient is the input length.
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
        // The int8 path reads per-output scales, then one more value that is not used. Each
        // output's weights are divided by its scale, with zero treated as 1.
        if (int8_scale_term_) {
            const Mat scales = mb.load(num_output_, 1);
            if (scales.empty() || mb.load(1, 1).empty()) return -1;
            Mat w = weights_.clone();
            const int inch = weight_data_size_ / num_output_;
            for (int p = 0; p < num_output_; p++)
                for (int i = 0; i < inch; i++)
                    w[static_cast<size_t>(p) * inch + i] /= scales[p] == 0.f ? 1.f : scales[p];
            weights_ = w;
        }
        return 0;
    }
    int forward(const Mat& b, Mat& top, const Option& opt) const override {
        const int inch = weight_data_size_ / num_output_;
        const Kernels& kern = kernels();
        // A 2-D input with inch values per row and more than one row gives one output row per
        // input row. Any other input is flattened and must hold exactly inch values.
        if (b.dims == 2 && b.w == inch && b.h > 1) {
            // one output row per input row
            Mat out(num_output_, b.h);
            if (out.empty()) return -100;
            parallel_for(b.h, opt.num_threads, static_cast<size_t>(weight_data_size_) * b.h, [&](int y, int) {
                for (int p = 0; p < num_output_; p++) out.row(y)[p] = output(kern, b.row(y), p, inch);
            });
            top = out;
            return 0;
        }
        const Mat flat = b.reshape(b.w * b.h * b.c);
        if (flat.empty() || flat.w != inch) return -1;
        Mat out(num_output_);
        if (out.empty()) return -100;
        parallel_for(num_output_, opt.num_threads, static_cast<size_t>(weight_data_size_),
                     [&](int p, int) { out[p] = output(kern, flat, p, inch); });
        top = out;
        return 0;
    }

  private:
    // Takes the dot product of weight row p with x, adds the bias, and passes the sum through the
    // single-value activation.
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
