// Transposed convolution: every input value scatters its kernel into the
// output, then the padding is cut away. Over several input channels the
// scatter is a matrix product (each (output, tap) row of weights times the
// input pixels, in the convolutions' tiles) added into the output at each
// tap's place. Where the stride divides the kernel, each output value
// gathers its taps instead: one product per group whose rows are the output
// channels at every phase (row and column within a stride step), each value
// written once into the cut output.
#include "nn/layers/deconvolution.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "nn/lane_mask.h"
#include "nn/layer_types.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// d[2i] += a[i] and d[2i + 1] += b[i] for i < n, touching nothing past
// d[2n - 1] (a short end through masked loads and stores).
void add_interleaved(const float* a, const float* b, int n, float* d) {
    for (int i = 0; i < n; i += 8) {
        const int m = std::min(8, n - i);
        float* p = d + 2 * i;
        if (m == 8) {
            const __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
            const __m256 lo = _mm256_unpacklo_ps(va, vb), hi = _mm256_unpackhi_ps(va, vb);
            _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_permute2f128_ps(lo, hi, 0x20)));
            _mm256_storeu_ps(p + 8, _mm256_add_ps(_mm256_loadu_ps(p + 8), _mm256_permute2f128_ps(lo, hi, 0x31)));
            continue;
        }
        const __m256i in = first_lanes(m), out0 = first_lanes(std::min(2 * m, 8)), out1 = first_lanes(2 * m - 8);
        const __m256 va = _mm256_maskload_ps(a + i, in), vb = _mm256_maskload_ps(b + i, in);
        const __m256 lo = _mm256_unpacklo_ps(va, vb), hi = _mm256_unpackhi_ps(va, vb);
        _mm256_maskstore_ps(p, out0, _mm256_add_ps(_mm256_maskload_ps(p, out0), _mm256_permute2f128_ps(lo, hi, 0x20)));
        if (m > 4)
            _mm256_maskstore_ps(p + 8, out1,
                                _mm256_add_ps(_mm256_maskload_ps(p + 8, out1), _mm256_permute2f128_ps(lo, hi, 0x31)));
    }
}

// Lanes from..to - 1 (clamped to 0 .. 8) set.
inline __m256i lanes_between(int from, int to) {
    const __m256 lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(lane, _mm256_set1_ps(static_cast<float>(from)), _CMP_GE_OQ),
                                             _mm256_cmp_ps(lane, _mm256_set1_ps(static_cast<float>(to)), _CMP_LT_OQ)));
}

// d[x0 + 2i] = a[i] and d[x0 + 2i + 1] = b[i] for i < n, where that place
// lies in lo .. hi - 1; a and b are readable up to n rounded up to 8.
void store_interleaved(const float* a, const float* b, int n, float* d, int x0, int lo, int hi) {
    hi = std::min(hi, x0 + 2 * n);
    for (int i = 0; i < n; i += 8) {
        const __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
        const __m256 lo_pairs = _mm256_unpacklo_ps(va, vb), hi_pairs = _mm256_unpackhi_ps(va, vb);
        const __m256 half[2] = {_mm256_permute2f128_ps(lo_pairs, hi_pairs, 0x20),
                                _mm256_permute2f128_ps(lo_pairs, hi_pairs, 0x31)};
        for (int h = 0; h < 2; h++) {
            const int x = x0 + 2 * i + 8 * h;
            if (x >= lo && x + 8 <= hi)
                _mm256_storeu_ps(d + x, half[h]);
            else if (x + 8 > lo && x < hi)
                _mm256_maskstore_ps(d + x, lanes_between(lo - x, hi - x), half[h]);  // lanes off lo..hi untouched
        }
    }
}

}  // namespace

int Deconvolution::create_pipeline(const Option& opt) {
    const int inch_g = cp_.inch_per_group();
    support_packing = opt.use_packing_layout && grouped_ && PackedDeconvDepthwise::suits(cp_, inch_g);
    if (support_packing) packed_.prepare(weights_, bias_, cp_.num_output, cp_.maxk());
    gemm_.clear();
    row_bias_.clear();
    phased_ = false;
    if (inch_g == 1) return 0;
    const int outg = cp_.num_output / cp_.group, maxk = cp_.maxk();
    gemm_.resize(cp_.group);
    phased_ = cp_.dw == 1 && cp_.dh == 1 && cp_.kw % cp_.sw == 0 && cp_.kh % cp_.sh == 0;
    std::vector<float> rows(static_cast<size_t>(outg) * maxk * inch_g);
    if (phased_) {
        // weights (output, input, ky, kx) -> rows (output, ry, rx) by
        // columns (input, a, b), ky = ry + a * sh and kx = rx + b * sw
        const int th = cp_.kh / cp_.sh, tw = cp_.kw / cp_.sw, phases = cp_.sh * cp_.sw;
        const int M = outg * phases, K = inch_g * th * tw, padded_m = (M + kGemmM - 1) / kGemmM * kGemmM;
        row_bias_.assign(static_cast<size_t>(cp_.group) * padded_m, 0.f);
        for (int g = 0; g < cp_.group; g++) {
            const float* w = static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * inch_g * maxk;
            for (int row = 0; row < M; row++) {
                const int p = row / phases, ry = row % phases / cp_.sw, rx = row % cp_.sw;
                if (!bias_.empty()) row_bias_[static_cast<size_t>(g) * padded_m + row] = bias_[g * outg + p];
                for (int q = 0; q < inch_g; q++)
                    for (int a = 0; a < th; a++)
                        for (int bx = 0; bx < tw; bx++)
                            rows[static_cast<size_t>(row) * K + (q * th + a) * tw + bx] =
                                w[(static_cast<size_t>(p) * inch_g + q) * maxk + (ry + a * cp_.sh) * cp_.kw + rx +
                                  bx * cp_.sw];
            }
            pack_weights(rows.data(), M, K, gemm_[g]);
        }
        return 0;
    }
    // weights (output, input, tap) -> rows (output, tap) by input columns
    for (int g = 0; g < cp_.group; g++) {
        const float* w = static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * inch_g * maxk;
        for (int p = 0; p < outg; p++)
            for (int q = 0; q < inch_g; q++)
                for (int k = 0; k < maxk; k++)
                    rows[(static_cast<size_t>(p) * maxk + k) * inch_g + q] =
                        w[(static_cast<size_t>(p) * inch_g + q) * maxk + k];
        pack_weights(rows.data(), outg * maxk, inch_g, gemm_[g]);
    }
    return 0;
}

int Deconvolution::destroy_pipeline(const Option&) {
    phased_ = false;
    gemm_.clear();
    row_bias_.clear();
    return 0;
}

int Deconvolution::forward_gemm(const Mat& b, Mat& full, const Option& opt) const {
    const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group, maxk = cp_.maxk();
    const int N = b.w * b.h, fw = full.w;
    // A task owns whole output channels: `block` of them make whole panels
    // of rows, so that no two tasks add into one channel.
    const int block = kGemmM / std::gcd(kGemmM, maxk), blocks = (outg + block - 1) / block;
    const int panels_n = (N + kGemmN - 1) / kGemmN, panels_m = gemm_[0].panels();
    const int threads = std::max(opt.num_threads, 1);
    const size_t work = static_cast<size_t>(N) * inch_g * maxk * cp_.num_output;
    const Kernels& kern = kernels();
    WorkerScratch scratch(threads);
    std::vector<size_t> channel_rows(inch_g), packed_rows(inch_g);
    for (int q = 0; q < inch_g; q++) channel_rows[q] = b.cstep * q, packed_rows[q] = static_cast<size_t>(q) * kGemmN;
    const float zero[kGemmM] = {};
    // at stride 2 two neighbouring taps fill the even and the odd columns
    // of one run, added as one
    const bool pairs = cp_.sw == 2 && cp_.dw == 1 && cp_.kw % 2 == 0 && maxk % 2 == 0;
    parallel_for(cp_.group * blocks, threads, work, [&](int task, int slot) {
        const int g = task / blocks, p0 = task % blocks * block, p1 = std::min(outg, p0 + block);
        const PackedWeights& A = gemm_[g];
        // channel c of the output (raw: this is the inner loop)
        auto channel = [&](int c) { return static_cast<float*>(full.data) + full.cstep * c; };
        for (int p = p0; p < p1; p++) {
            float* o = channel(g * outg + p);
            std::fill(o, o + full.cstep, bias_.empty() ? 0.f : bias_[g * outg + p]);
        }
        const int pm0 = p0 * maxk / kGemmM, pm1 = std::min(panels_m, (p1 * maxk + kGemmM - 1) / kGemmM);
        const float* in = static_cast<const float*>(b.data) + b.cstep * static_cast<size_t>(g) * inch_g;
        for (int pn = 0; pn < panels_n; pn++) {
            const int n0 = pn * kGemmN, nv = std::min(kGemmN, N - n0);
            const float* src = in + n0;
            const size_t* rows = channel_rows.data();
            if (nv < kGemmN) {
                // the last columns, gathered with zeros past the plane
                float* packed = scratch.get(slot, 0, static_cast<size_t>(inch_g) * kGemmN);
                if (!packed) return;
                for (int q = 0; q < inch_g; q++) {
                    std::memcpy(packed + q * kGemmN, src + channel_rows[q], nv * sizeof(float));
                    std::fill(packed + q * kGemmN + nv, packed + (q + 1) * kGemmN, 0.f);
                }
                src = packed;
                rows = packed_rows.data();
            }
            // the columns' runs along input rows: first column, length, and
            // where the run starts in the output (tap (0, 0))
            int run_j[kGemmN + 1], run_len[kGemmN + 1], runs = 0;
            size_t run_at[kGemmN + 1];
            for (int j = 0; j < nv; runs++) {
                const int y = (n0 + j) / b.w, x = (n0 + j) % b.w, len = std::min(nv - j, b.w - x);
                run_j[runs] = j, run_len[runs] = len;
                run_at[runs] = static_cast<size_t>(y) * cp_.sh * fw + static_cast<size_t>(x) * cp_.sw;
                j += len;
            }
            for (int pm = pm0; pm < pm1; pm++) {
                alignas(32) float acc[kGemmM * kGemmN];
                kern.gemm_tile(A.panel(pm), src, rows, inch_g, zero, 1.f, acc, kGemmN);
                const int rows_valid = std::min(kGemmM, A.M - pm * kGemmM);
                for (int r = 0; r < rows_valid; r++) {
                    const int row = pm * kGemmM + r, k = row % maxk, ky = k / cp_.kw, kx = k % cp_.kw;
                    float* o = channel(g * outg + row / maxk);
                    o += static_cast<size_t>(ky) * cp_.dh * fw + static_cast<size_t>(kx) * cp_.dw;
                    const float* t = acc + r * kGemmN;
                    // with pairs, an even tap's row and the next (whose tap is
                    // one column on) are neighbours in the panel
                    const bool pair = pairs && kx % 2 == 0 && r + 1 < rows_valid;
                    for (int u = 0; u < runs; u++) {
                        float* d = o + run_at[u];
                        const float* v = t + run_j[u];
                        if (pair) {
                            add_interleaved(v, v + kGemmN, run_len[u], d);
                        } else if (cp_.sw == 1) {
                            for (int x = 0; x < run_len[u]; x++) d[x] += v[x];
                        } else {
                            for (int x = 0; x < run_len[u]; x++) d[x * cp_.sw] += v[x];
                        }
                    }
                    r += pair;
                }
            }
        }
        for (int p = p0; p < p1; p++) cp_.act.apply(channel(g * outg + p), full.cstep);
    });
    return scratch.failed() ? -100 : 0;
}

int Deconvolution::forward_phased(const Mat& b, int l, int t, Mat& top, const Option& opt) const {
    const int sw = cp_.sw, sh = cp_.sh, th = cp_.kh / sh, tw = cp_.kw / sw, phases = sh * sw;
    const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group;
    const int ow = top.w, oh = top.h;
    // the stride steps (i0 + i, j0 + j), i < gh and j < gw, that reach the output
    const int i0 = t / sh, j0 = l / sw;
    const int gh = (t + oh - 1) / sh + 1 - i0, gw = (l + ow - 1) / sw + 1 - j0;
    // Each input channel as a zero-padded plane of pw columns: input rows
    // from i0 - (th - 1) and columns from j0 - (tw - 1) on. Column n = i * pw
    // + j of the product reads tap (a, b) at n + (th - 1 - a) * pw + tw - 1 -
    // b, so a tile's columns are consecutive in the plane; those with j >= gw
    // are computed and dropped, and the slack holds the last tile's reads.
    const Kernels& kern = kernels();
    const int width = kern.gemm_tile_wide ? 2 * kGemmN : kGemmN;
    const int pw = gw + tw - 1, rows = gh + th - 1;
    const size_t plane = static_cast<size_t>(rows) * pw + width + tw;
    Mat padded;
    if (!create_scratch(padded, plane * b.c)) return -100;
    float* base = padded;
    const int x_first = j0 - (tw - 1), x_begin = std::max(x_first, 0), x_end = std::min(x_first + pw, b.w);
    parallel_for(b.c, opt.num_threads, plane * b.c, [&](int q, int) {
        float* d = base + plane * q;
        std::fill(d, d + plane, 0.f);
        if (x_begin >= x_end) return;
        for (int r = 0; r < rows; r++) {
            const int y = i0 - (th - 1) + r;
            if (y >= 0 && y < b.h)
                std::memcpy(d + static_cast<size_t>(r) * pw + (x_begin - x_first), b.row(y) + b.cstep * q + x_begin,
                            (x_end - x_begin) * sizeof(float));
        }
    });
    const int N = gh * pw, K = inch_g * th * tw;
    std::vector<size_t> koff(K);
    for (int q = 0; q < inch_g; q++)
        for (int a = 0; a < th; a++)
            for (int bx = 0; bx < tw; bx++)
                koff[(q * th + a) * tw + bx] = plane * q + static_cast<size_t>(th - 1 - a) * pw + tw - 1 - bx;
    std::vector<size_t> packed_rows(K);
    for (int k = 0; k < K; k++) packed_rows[k] = static_cast<size_t>(k) * width;
    const int panels_n = (N + width - 1) / width, panels_m = gemm_[0].panels();
    const int padded_m = panels_m * kGemmM;
    const int threads = std::max(opt.num_threads, 1);
    const size_t work = static_cast<size_t>(K) * N * gemm_[0].M * cp_.group;
    // split the rows too when there are few column panels per thread
    const int worth = threads_worth(threads, work);
    const int m_split = std::min(panels_m, std::max(1, (2 * worth + panels_n - 1) / panels_n));
    const bool fused = cp_.act.type <= 2;
    const float neg_slope = cp_.act.type == 1 ? 0.f : cp_.act.type == 2 ? cp_.act.p0 : 1.f;
    WorkerScratch scratch(threads);
    parallel_for(cp_.group * panels_n * m_split, threads, work, [&](int task, int slot) {
        const int g = task / (panels_n * m_split), pn = task / m_split % panels_n, ms = task % m_split;
        const PackedWeights& A = gemm_[g];
        const int n0 = pn * width, nv = std::min(width, N - n0);
        const float* src = base + plane * static_cast<size_t>(g) * inch_g + n0;
        // the tile's columns by stride-step row: first column, step and count
        int run_c[2 * kGemmN], run_i[2 * kGemmN], run_j[2 * kGemmN], run_len[2 * kGemmN], runs = 0;
        for (int c = 0; c < nv;) {
            const int i = (n0 + c) / pw, j = (n0 + c) % pw, len = std::min(nv - c, pw - j);
            if (j < gw) {
                run_c[runs] = c, run_i[runs] = i0 + i, run_j[runs] = j0 + j, run_len[runs] = std::min(len, gw - j);
                runs++;
            }
            c += len;
        }
        // the tile's columns copied once for all its row panels, aligned
        // (reads in place would mostly straddle cache lines)
        float* packed = scratch.get(slot, 0, static_cast<size_t>(K) * width);
        if (!packed) return;
        for (int k = 0; k < K; k++)
            for (int c = 0; c < width; c += 8)
                _mm256_storeu_ps(packed + k * width + c, _mm256_loadu_ps(src + koff[k] + c));
        // a pair's second row is read past the tile's columns
        alignas(32) float acc[(kGemmM + 1) * 2 * kGemmN];
        const int pm_begin = panels_m * ms / m_split, pm_end = panels_m * (ms + 1) / m_split;
        for (int pm = pm_begin; pm < pm_end; pm++) {
            const float* bias = row_bias_.data() + g * padded_m + pm * kGemmM;
            // (a last tile of at most kGemmN columns takes the narrow kernel)
            if (kern.gemm_tile_wide && nv > kGemmN)
                kern.gemm_tile_wide(A.panel(pm), packed, K, bias, neg_slope, acc, width);
            else
                kern.gemm_tile(A.panel(pm), packed, packed_rows.data(), K, bias, neg_slope, acc, width);
            const int rows_valid = std::min(kGemmM, A.M - pm * kGemmM);
            for (int r = 0; r < rows_valid; r++) {
                const int row = pm * kGemmM + r, ry = row % phases / sw, rx = row % sw;
                float* o = static_cast<float*>(top.data) + top.cstep * (g * outg + row / phases);
                // at stride 2 the rows of rx 0 and 1 (neighbours in the
                // panel) fill the even and odd columns of one run
                const bool pair = sw == 2 && rx == 0 && r + 1 < rows_valid;
                for (int u = 0; u < runs; u++) {
                    const int y = run_i[u] * sh + ry - t;
                    if (y < 0 || y >= oh) continue;
                    float* d = o + static_cast<size_t>(y) * ow;
                    const float* v = acc + r * width + run_c[u];
                    const int x0 = run_j[u] * sw + rx - l;
                    if (pair) {
                        store_interleaved(v, v + width, run_len[u], d, x0, 0, ow);
                        continue;
                    }
                    for (int j = 0; j < run_len[u]; j++) {
                        const int x = x0 + j * sw;
                        if (x >= 0 && x < ow) d[x] = v[j];
                    }
                }
                r += pair;
            }
        }
    });
    if (!fused)
        parallel_for(cp_.num_output, threads, top.total(),
                     [&](int p, int) { cp_.act.apply(top.channel(p), static_cast<size_t>(ow) * oh); });
    return scratch.failed() ? -100 : 0;
}

int Deconvolution::output_cut(int w, int h, int& fw, int& fh, int& l, int& r, int& t, int& bo) const {
    fw = static_cast<int>(transposed_count(w, cp_.sw, cp_.ext_w() + out_pad_r_, 0));
    fh = static_cast<int>(transposed_count(h, cp_.sh, cp_.ext_h() + out_pad_b_, 0));
    if (fw == 0 || fh == 0) return -1;
    const Pads& p = cp_.pads.fixed;
    l = p.l, r = p.r, t = p.t, bo = p.b;
    if (cp_.pads.same != SameRule::NONE && out_w_ > 0 && out_h_ > 0) {
        const int wcut = fw - out_w_, hcut = fh - out_h_;
        l = same_near_share(wcut, cp_.pads.same), r = wcut - l;
        t = same_near_share(hcut, cp_.pads.same), bo = hcut - t;
    }
    // An output size past the full output (a cut below 0) leaves that side
    // whole: the output is not widened.
    l = std::max(l, 0), r = std::max(r, 0), t = std::max(t, 0), bo = std::max(bo, 0);
    return fw - l - r > 0 && fh - t - bo > 0 ? 0 : -1;
}

int Deconvolution::forward(const Mat& bottom, Mat& top, const Option& opt) const {
    const int inch_g = cp_.inch_per_group();
    Mat b;
    const int planes = as_planes(bottom, b, type);
    if (planes != 0) return planes;
    const int64_t channels = static_cast<int64_t>(b.c) * b.elempack;
    if (channels != inch_g * cp_.group) return refuse_channels(bottom, channels, inch_g * cp_.group, cp_.group);
    if (b.elempack == 8 && !support_packing) return refuse("channels in packs of 8, which this layer reads plain");
    int fw, fh, l, r, t, bo;
    if (output_cut(b.w, b.h, fw, fh, l, r, t, bo) != 0) {
        if (refused_shape.dims != 0 || fw == 0 || fh == 0) return -1;  // the net names the shape past the limits
        return refuse(
            "cutting {}, {}, {}, {} (left, right, top, bottom: the pads 4=, 15=, 14=, 16= or the output size 20=, 21=) "
            "from the full output of {} x {} leaves nothing",
            l, r, t, bo, fw, fh);
    }
    if (b.elempack == 8) {
        Mat out;
        out.create(fw - l - r, fh - t - bo, b.c, 8 * sizeof(float), 8);
        if (out.empty()) return -100;
        packed_.run(b, cp_, l, t, out, opt);
        top = out;
        return 0;
    }
    if (phased_) {
        top.create(fw - l - r, fh - t - bo, cp_.num_output);
        if (top.empty()) return -100;
        if (forward_phased(b, l, t, top, opt) == 0) return 0;
    }
    const int outg = cp_.num_output / cp_.group;
    const int maxk = cp_.maxk();
    Mat full(fw, fh, cp_.num_output);
    if (full.empty()) return -100;
    if (gemm_.empty() || phased_ || forward_gemm(b, full, opt) != 0)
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
    if (l == 0 && r == 0 && t == 0 && bo == 0) {
        top = full;
        return 0;
    }
    const int ow = fw - l - r, oh = fh - t - bo;
    top.create(ow, oh, cp_.num_output);
    if (top.empty()) return -100;
    copy_box(full, 0, t, l, cp_.num_output, oh, ow, top, 0, 0, 0, opt);
    return 0;
}

NCNN_DEFINE_CREATOR(Deconvolution)

}  // namespace ncnn
