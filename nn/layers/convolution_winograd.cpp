#include "nn/layers/convolution_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "nn/parallel.h"

namespace ncnn {

void Winograd3x3::prepare(const float* weights, int outch, int inch) {
    std::vector<float> u(static_cast<size_t>(16) * outch * inch);
    for (int p = 0; p < outch; p++)
        for (int q = 0; q < inch; q++) {
            const float* g = weights + (static_cast<size_t>(p) * inch + q) * 9;
            float t[4][3];  // G g
            for (int j = 0; j < 3; j++) {
                t[0][j] = g[j];
                t[1][j] = 0.5f * (g[j] + g[3 + j] + g[6 + j]);
                t[2][j] = 0.5f * (g[j] - g[3 + j] + g[6 + j]);
                t[3][j] = g[6 + j];
            }
            for (int i = 0; i < 4; i++) {
                const float r[4] = {t[i][0], 0.5f * (t[i][0] + t[i][1] + t[i][2]), 0.5f * (t[i][0] - t[i][1] + t[i][2]),
                                    t[i][2]};
                for (int j = 0; j < 4; j++) u[(static_cast<size_t>(i * 4 + j) * outch + p) * inch + q] = r[j];
            }
        }
    packed_.resize(16);
    for (int e = 0; e < 16; e++)
        pack_weights(u.data() + static_cast<size_t>(e) * outch * inch, outch, inch, packed_[e]);
}

namespace {

// Scratch of one thread, kept between calls so that the blocks are not
// allocated (and faulted in) again for every layer.
std::vector<float>& thread_scratch(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

float* scratch_of(int which, size_t n) {
    std::vector<float>& v = thread_scratch(which);
    if (v.size() < n) v.assign(n, 0.f);
    return v.data();
}

}  // namespace

void Winograd3x3::run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Mat& bias,
                      const Activation& act, const Option& opt) const {
    const int inch = in.c, outch = out.c;
    const int tw = (out.w + 1) / 2, th = (out.h + 1) / 2;
    const int padded_w = in.w + pads.l + pads.r, padded_h = in.h + pads.t + pads.b;
    // Tiles are handled in blocks of whole tile rows, up to 96 tiles each:
    // the transformed input and the products of one block stay in cache.
    // Of the row counts that fit, the one that wastes the least of the last
    // column panel.
    int rows_per_block = 1;
    for (int r = 1; r <= th && (r == 1 || r * tw <= 96); r++) {
        const int cols = r * tw, best = rows_per_block * tw;
        const int waste = (cols + kGemmN - 1) / kGemmN * kGemmN - cols;
        const int best_waste = (best + kGemmN - 1) / kGemmN * kGemmN - best;
        if (waste * best <= best_waste * cols) rows_per_block = r;
    }
    const int blocks = (th + rows_per_block - 1) / rows_per_block;
    const int cols = rows_per_block * tw;
    // columns of the block rounded to whole panels, plus room for the last
    // tile row's 8-wide stores
    int ld = (cols + kGemmN - 1) / kGemmN * kGemmN + 8;
    if (ld % 1024 == 0) ld += kGemmN;  // keeps rows off 4 KiB strides
    const int panels_n = (cols + kGemmN - 1) / kGemmN, panels_m = packed_[0].panels();
    const int mrows = panels_m * kGemmM;
    const int ew = tw + 8;  // even/odd columns of one input row, zero past the plane
    std::vector<size_t> vrows(inch);
    for (int k = 0; k < inch; k++) vrows[k] = static_cast<size_t>(k) * ld;
    const Kernels& kern = kernels();
    const size_t work = static_cast<size_t>(16) * outch * inch * tw * th;
    const size_t v_size = static_cast<size_t>(16) * inch * ld + static_cast<size_t>(10) * ew;
    // V = B^T d B for every tile of block blk, into v (16 positions of
    // inch x ld, then room for the rows being split)
    auto transform_input = [&](int blk, float* v) {
        const int ty0 = blk * rows_per_block, nrows = std::min(rows_per_block, th - ty0);
        float* eo = v + static_cast<size_t>(16) * inch * ld;  // 4 rows x (even, odd), then one padded row
        // input transform: V = B^T d B for every tile, 8 tiles at a time
        for (int q = 0; q < inch; q++) {
            const float* src = in.channel(q);
            for (int r = 0; r < nrows; r++) {
                const int y0 = (ty0 + r) * 2;
                for (int i = 0; i < 4; i++) {
                    float* e = eo + static_cast<size_t>(2 * i) * ew;
                    float* o = e + ew;
                    // padded row y0 + i: the input, pad values around it and
                    // zeros past the padded plane (read only by tiles over
                    // its bottom or right edge), split into even and odd
                    // columns
                    const int y = y0 + i, sy = y - pads.t;
                    const float edge = y < padded_h ? pad_value : 0.f;
                    float* line = eo + static_cast<size_t>(8) * ew;
                    const int pw = std::min(padded_w, 2 * ew);
                    std::fill(line, line + 2 * ew, 0.f);
                    std::fill(line, line + pw, edge);
                    if (sy >= 0 && sy < in.h) {
                        const int n = std::max(0, std::min(in.w, 2 * ew - pads.l));
                        std::memcpy(line + pads.l, src + static_cast<size_t>(sy) * in.w, n * sizeof(float));
                    }
                    for (int x = 0; x < ew; x++) {
                        e[x] = line[2 * x];
                        o[x] = line[2 * x + 1];
                    }
                }
                float* dst = v + static_cast<size_t>(q) * ld + r * tw;
                const size_t estep = static_cast<size_t>(inch) * ld;
                for (int tx = 0; tx < tw; tx += 8) {
                    __m256 t[4][4];  // B^T d
                    __m256 d[4][4];
                    for (int i = 0; i < 4; i++) {
                        const float* e = eo + static_cast<size_t>(2 * i) * ew + tx;
                        const float* o = e + ew;
                        d[i][0] = _mm256_loadu_ps(e);
                        d[i][1] = _mm256_loadu_ps(o);
                        d[i][2] = _mm256_loadu_ps(e + 1);
                        d[i][3] = _mm256_loadu_ps(o + 1);
                    }
                    for (int j = 0; j < 4; j++) {
                        t[0][j] = _mm256_sub_ps(d[0][j], d[2][j]);
                        t[1][j] = _mm256_add_ps(d[1][j], d[2][j]);
                        t[2][j] = _mm256_sub_ps(d[2][j], d[1][j]);
                        t[3][j] = _mm256_sub_ps(d[1][j], d[3][j]);
                    }
                    for (int i = 0; i < 4; i++) {
                        float* out_i = dst + estep * (i * 4) + tx;
                        _mm256_storeu_ps(out_i, _mm256_sub_ps(t[i][0], t[i][2]));
                        _mm256_storeu_ps(out_i + estep, _mm256_add_ps(t[i][1], t[i][2]));
                        _mm256_storeu_ps(out_i + 2 * estep, _mm256_sub_ps(t[i][2], t[i][1]));
                        _mm256_storeu_ps(out_i + 3 * estep, _mm256_sub_ps(t[i][1], t[i][3]));
                    }
                }
            }
        }
    };
    // The 16 products (outputs x inputs) by (inputs x tiles) for the output
    // rows of weight panels [pm0, pm1), then the output transform A^T M A of
    // those channels, two output rows of 2 x 8 tiles at a time. m holds the
    // products: 16 positions of (pm1 - pm0) panels x ld.
    auto multiply_and_transform = [&](int blk, const float* v, float* m, int pm0, int pm1) {
        const int ty0 = blk * rows_per_block, nrows = std::min(rows_per_block, th - ty0);
        const size_t estep = static_cast<size_t>(pm1 - pm0) * kGemmM * ld;
        const float zero[kGemmM] = {};
        for (int e = 0; e < 16; e++) {
            const float* ve = v + static_cast<size_t>(e) * inch * ld;
            float* me = m + e * estep;
            for (int pm = pm0; pm < pm1; pm++)
                for (int pn = 0; pn < panels_n; pn++)
                    kern.gemm_tile(packed_[e].panel(pm), ve + pn * kGemmN, vrows.data(), inch, zero, false,
                                   me + static_cast<size_t>(pm - pm0) * kGemmM * ld + pn * kGemmN, ld);
        }
        for (int p = pm0 * kGemmM; p < std::min(outch, pm1 * kGemmM); p++) {
            const __m256 bv = _mm256_set1_ps(bias.empty() ? 0.f : bias[p]);
            float* plane = out.channel(p);
            for (int r = 0; r < nrows; r++) {
                const int y0 = (ty0 + r) * 2;
                const float* src = m + static_cast<size_t>(p - pm0 * kGemmM) * ld + r * tw;
                float* row0 = plane + static_cast<size_t>(y0) * out.w;
                const bool second = y0 + 1 < out.h;
                for (int tx = 0; tx < tw; tx += 8) {
                    __m256 t[4][2];  // M A
                    for (int i = 0; i < 4; i++) {
                        const float* mi = src + estep * (i * 4) + tx;
                        const __m256 m0 = _mm256_loadu_ps(mi), m1 = _mm256_loadu_ps(mi + estep),
                                     m2 = _mm256_loadu_ps(mi + 2 * estep), m3 = _mm256_loadu_ps(mi + 3 * estep);
                        t[i][0] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
                        t[i][1] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
                    }
                    __m256 y[2][2];
                    for (int j = 0; j < 2; j++) {
                        y[0][j] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t[0][j], t[1][j]), t[2][j]), bv);
                        y[1][j] = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(t[1][j], t[2][j]), t[3][j]), bv);
                    }
                    const int x0 = 2 * tx, n = std::min(16, out.w - x0);
                    for (int i = 0; i < (second ? 2 : 1); i++) {
                        // columns 2 tx and 2 tx + 1 interleaved
                        const __m256 lo = _mm256_unpacklo_ps(y[i][0], y[i][1]);
                        const __m256 hi = _mm256_unpackhi_ps(y[i][0], y[i][1]);
                        float* o = row0 + static_cast<size_t>(i) * out.w + x0;
                        alignas(32) float tmp[16];
                        float* d = n == 16 ? o : tmp;
                        _mm256_storeu_ps(d, _mm256_permute2f128_ps(lo, hi, 0x20));
                        _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
                        if (n < 16) std::memcpy(o, tmp, n * sizeof(float));
                    }
                }
                act.apply(row0, static_cast<size_t>(out.w) * (second ? 2 : 1));
            }
        }
    };
    const int threads = std::max(opt.num_threads, 1);
    if (threads == 1 || blocks >= threads) {
        // a block per task: each thread transforms, multiplies and writes
        // back whole blocks
        parallel_for(blocks, threads, work, [&](int blk, int) {
            float* v = scratch_of(0, v_size);
            transform_input(blk, v);
            multiply_and_transform(blk, v, scratch_of(1, static_cast<size_t>(16) * mrows * ld), 0, panels_m);
        });
        return;
    }
    // Fewer blocks than threads (small planes, where the products are most of
    // the work): the caller transforms each block, then the weight panels
    // are shared out.
    for (int blk = 0; blk < blocks; blk++) {
        float* v = scratch_of(0, v_size);
        transform_input(blk, v);
        parallel_for(panels_m, threads, work / blocks, [&](int pm, int) {
            multiply_and_transform(blk, v, scratch_of(1, static_cast<size_t>(16) * kGemmM * ld), pm, pm + 1);
        });
    }
}

}  // namespace ncnn
