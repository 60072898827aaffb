#include "nn/layers/convolution_winograd.h"

#include "nn/layers/convolution_winograd_transforms.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Rows of G, which turns a 3-tap kernel into the n = m + 2 values of the
// transformed domain, for output tiles of m = 2 and m = 4 (interpolation
// points 0, +-1 and 0, +-1, +-2, both with the point at infinity).
constexpr double kG2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
constexpr double kG4[6][3] = {{1.0 / 4, 0, 0},
                              {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                              {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                              {1.0 / 24, 1.0 / 12, 1.0 / 6},
                              {1.0 / 24, -1.0 / 12, 1.0 / 6},
                              {0, 0, 1}};

// Stores one output row of 8 tiles: y[j] holds column j of each tile, so
// that output column m * t + j is lane t of y[j]. n columns are kept.
inline void store_tiles(const __m256* y, float* o, int n, std::integral_constant<int, 2>) {
    const __m256 lo = _mm256_unpacklo_ps(y[0], y[1]), hi = _mm256_unpackhi_ps(y[0], y[1]);
    alignas(32) float tmp[16];
    float* d = n == 16 ? o : tmp;
    _mm256_storeu_ps(d, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    if (n < 16) std::memcpy(o, tmp, n * sizeof(float));
}

inline void store_tiles(const __m256* y, float* o, int n, std::integral_constant<int, 4>) {
    const __m256 a = _mm256_unpacklo_ps(y[0], y[1]), b = _mm256_unpackhi_ps(y[0], y[1]);
    const __m256 c = _mm256_unpacklo_ps(y[2], y[3]), d = _mm256_unpackhi_ps(y[2], y[3]);
    // tiles (0, 4), (1, 5), (2, 6), (3, 7), one per 128-bit half
    const __m256 t04 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 t15 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 t26 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 t37 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
    alignas(32) float tmp[32];
    float* dst = n == 32 ? o : tmp;
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(t04, t15, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(t26, t37, 0x20));
    _mm256_storeu_ps(dst + 16, _mm256_permute2f128_ps(t04, t15, 0x31));
    _mm256_storeu_ps(dst + 24, _mm256_permute2f128_ps(t26, t37, 0x31));
    if (n < 32) std::memcpy(o, tmp, n * sizeof(float));
}

}  // namespace

namespace {

// U = G g G^T for tiles of m x m outputs, packed per position.
void transform_weights(const float* weights, int outch, int inch, int m, std::vector<PackedWeights>& packed) {
    const std::vector<float> u = winograd_weights(weights, outch, inch, m);
    const int nn = (m + 2) * (m + 2);
    packed.resize(nn);
    for (int e = 0; e < nn; e++) pack_weights(u.data() + static_cast<size_t>(e) * outch * inch, outch, inch, packed[e]);
}

// How the tiles of an output plane are grouped: blocks of whole tile rows,
// of up to as many input values as 96 tiles of 2x2 outputs read, so that
// the transformed input and the products of one block stay in cache. Of the
// row counts that fit, the one that wastes the least of the last column
// panel.
struct TilePlan {
    int tw, th;          // tiles across and down
    int rows_per_block;  // tile rows per block
    int blocks;
    int column_panels;  // of all blocks together
};

TilePlan plan_tiles(int m, int outw, int outh) {
    TilePlan p;
    p.tw = (outw + m - 1) / m;
    p.th = (outh + m - 1) / m;
    const int max_tiles = 96 * 16 / ((m + 2) * (m + 2));
    p.rows_per_block = 1;
    for (int r = 1; r <= p.th && (r == 1 || r * p.tw <= max_tiles); r++) {
        const int cols = r * p.tw, best = p.rows_per_block * p.tw;
        const int waste = (cols + kGemmN - 1) / kGemmN * kGemmN - cols;
        const int best_waste = (best + kGemmN - 1) / kGemmN * kGemmN - best;
        if (waste * best <= best_waste * cols) p.rows_per_block = r;
    }
    p.blocks = (p.th + p.rows_per_block - 1) / p.rows_per_block;
    const int full = p.th / p.rows_per_block, last = p.th - full * p.rows_per_block;
    p.column_panels = full * ((p.rows_per_block * p.tw + kGemmN - 1) / kGemmN) + (last * p.tw + kGemmN - 1) / kGemmN;
    return p;
}

}  // namespace

std::vector<float> winograd_weights(const float* weights, int outch, int inch, int m) {
    const int n = m + 2;
    const double* G = m == 2 ? &kG2[0][0] : &kG4[0][0];
    std::vector<float> u(static_cast<size_t>(n) * n * outch * inch);
    for (int p = 0; p < outch; p++)
        for (int q = 0; q < inch; q++) {
            const float* g = weights + (static_cast<size_t>(p) * inch + q) * 9;
            double t[6][3];  // G g
            for (int i = 0; i < n; i++)
                for (int j = 0; j < 3; j++)
                    t[i][j] = G[i * 3] * g[j] + G[i * 3 + 1] * g[3 + j] + G[i * 3 + 2] * g[6 + j];
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    const double r = t[i][0] * G[j * 3] + t[i][1] * G[j * 3 + 1] + t[i][2] * G[j * 3 + 2];
                    u[(static_cast<size_t>(i * n + j) * outch + p) * inch + q] = static_cast<float>(r);
                }
        }
    return u;
}

void Winograd3x3::prepare(const float* weights, int outch, int inch, bool all_tiles) {
    transform_weights(weights, outch, inch, 2, packed2_);
    packed4_.clear();
    if (all_tiles || outch >= inch) transform_weights(weights, outch, inch, 4, packed4_);
}

int Winograd3x3::run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
                     const Option& opt, int tile) const {
    if (tile == 0) {
        // The products dominate; a 4x4 tile needs 36 of them for 16 outputs
        // against 16 for 4, but on small planes its column panels are mostly
        // empty. Its transforms cost more per product, hence the margin.
        const TilePlan p2 = plan_tiles(2, out.w, out.h), p4 = plan_tiles(4, out.w, out.h);
        tile = !packed4_.empty() && 36 * p4.column_panels * 5 <= 16 * p2.column_panels * 4 ? 4 : 2;
    }
    if (tile == 4)
        return run_tiles(std::integral_constant<int, 4>(), packed4_, in, pads, pad_value, out, bias, act, opt);
    return run_tiles(std::integral_constant<int, 2>(), packed2_, in, pads, pad_value, out, bias, act, opt);
}

template <int M>
int Winograd3x3::run_tiles(std::integral_constant<int, M> tile, const std::vector<PackedWeights>& packed, const Mat& in,
                           const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
                           const Option& opt) const {
    constexpr int N = M + 2, NN = N * N;
    const int inch = in.c, outch = out.c;
    const TilePlan plan = plan_tiles(M, out.w, out.h);
    const int tw = plan.tw, th = plan.th, rows_per_block = plan.rows_per_block, blocks = plan.blocks;
    const int padded_w = in.w + pads.l + pads.r, padded_h = in.h + pads.t + pads.b;
    const int cols = rows_per_block * tw;
    // columns of the block rounded to whole panels, plus room for the last
    // tile row's 8-wide stores
    int ld = (cols + kGemmN - 1) / kGemmN * kGemmN + 8;
    if (ld % 1024 == 0) ld += kGemmN;  // keeps rows off 4 KiB strides
    const int panels_n = (cols + kGemmN - 1) / kGemmN, panels_m = packed[0].panels();
    const int ew = tw + 8;  // one column phase of an input row, zero past the plane
    std::vector<size_t> vrows(inch);
    for (int k = 0; k < inch; k++) vrows[k] = static_cast<size_t>(k) * ld;
    const Kernels& kern = kernels();
    const size_t work = static_cast<size_t>(NN) * outch * inch * tw * th;
    // the n input rows of a tile row split into M column phases
    const size_t split_size = static_cast<size_t>(N) * M * ew;
    const size_t v_size = static_cast<size_t>(NN) * inch * ld + split_size;
    // V = B^T d B for every tile of block blk, into v (NN positions of
    // inch x ld, then room for the rows being split)
    auto transform_input = [&](int blk, float* v) {
        const int ty0 = blk * rows_per_block, nrows = std::min(rows_per_block, th - ty0);
        float* split = v + static_cast<size_t>(NN) * inch * ld;
        const size_t estep = static_cast<size_t>(inch) * ld;
        for (int q = 0; q < inch; q++) {
            const float* src = in.channel(q);
            for (int r = 0; r < nrows; r++) {
                const int y0 = (ty0 + r) * M;
                for (int i = 0; i < N; i++) {
                    // padded row y0 + i split by column phase: the input,
                    // pad values around it and zeros past the padded plane
                    // (read only by tiles over its bottom or right edge)
                    const int y = y0 + i, sy = y - pads.t;
                    const float edge = y < padded_h ? pad_value : 0.f;
                    float* phases = split + static_cast<size_t>(i) * M * ew;
                    write_phased_row(sy >= 0 && sy < in.h ? src + static_cast<size_t>(sy) * in.w : nullptr, in.w,
                                     pads.l, edge, M, ew, phases, ew);
                    if (edge != 0.f)
                        for (int c = padded_w; c < M * ew; c++) phases[static_cast<size_t>(c % M) * ew + c / M] = 0.f;
                }
                float* dst = v + static_cast<size_t>(q) * ld + r * tw;
                for (int tx = 0; tx < tw; tx += 8) {
                    __m256 t[N][N];  // B^T d, column by column
                    for (int j = 0; j < N; j++) {
                        __m256 d[N];
                        for (int i = 0; i < N; i++)
                            d[i] = _mm256_loadu_ps(split + (static_cast<size_t>(i) * M + j % M) * ew + tx + j / M);
                        __m256 o[N];
                        input_transform(d, o, tile);
                        for (int i = 0; i < N; i++) t[i][j] = o[i];
                    }
                    for (int i = 0; i < N; i++) {
                        __m256 o[N];
                        input_transform(t[i], o, tile);
                        for (int j = 0; j < N; j++) _mm256_storeu_ps(dst + estep * (i * N + j) + tx, o[j]);
                    }
                }
            }
        }
    };
    // The NN products (outputs x inputs) by (inputs x tiles) for the output
    // rows of weight panels [pm0, pm1), then the output transform A^T M A of
    // those channels, M output rows of 8 tiles at a time. m holds the
    // products: NN positions of (pm1 - pm0) panels x ld.
    auto multiply_and_transform = [&](int blk, int pm0, int pm1, const float* v, float* m) {
        const int ty0 = blk * rows_per_block, nrows = std::min(rows_per_block, th - ty0);
        const size_t estep = static_cast<size_t>(pm1 - pm0) * kGemmM * ld;
        const float zero[kGemmM] = {};
        for (int e = 0; e < NN; e++) {
            const float* ve = v + static_cast<size_t>(e) * inch * ld;
            float* me = m + e * estep;
            for (int pm = pm0; pm < pm1; pm++)
                for (int pn = 0; pn < panels_n; pn++)
                    kern.gemm_tile(packed[e].panel(pm), ve + pn * kGemmN, vrows.data(), inch, zero, 1.f,
                                   me + static_cast<size_t>(pm - pm0) * kGemmM * ld + pn * kGemmN, ld);
        }
        for (int p = pm0 * kGemmM; p < std::min(outch, pm1 * kGemmM); p++) {
            const __m256 bv = _mm256_set1_ps(bias.empty() ? 0.f : bias[p]);
            float* plane = out.channel(p);
            for (int tr = 0; tr < nrows; tr++) {
                const int y0 = (ty0 + tr) * M;
                const int rows = std::min(M, out.h - y0);
                const float* src = m + static_cast<size_t>(p - pm0 * kGemmM) * ld + tr * tw;
                float* row0 = plane + static_cast<size_t>(y0) * out.w;
                for (int tx = 0; tx < tw; tx += 8) {
                    __m256 t[M][N];  // M A, column k in t[k]
                    for (int i = 0; i < N; i++) {
                        __m256 pi[N], y[M];
                        for (int j = 0; j < N; j++) pi[j] = _mm256_loadu_ps(src + estep * (i * N + j) + tx);
                        output_transform(pi, y, tile);
                        for (int k = 0; k < M; k++) t[k][i] = y[k];
                    }
                    __m256 c[M][M];  // A^T M A, column k of the tiles in c[k]
                    for (int k = 0; k < M; k++) output_transform(t[k], c[k], tile);
                    const int x0 = M * tx, n = std::min(8 * M, out.w - x0);
                    for (int r = 0; r < rows; r++) {
                        __m256 y[M];
                        for (int k = 0; k < M; k++) y[k] = _mm256_add_ps(c[k][r], bv);
                        store_tiles(y, row0 + static_cast<size_t>(r) * out.w + x0, n, tile);
                    }
                }
                act.apply(row0, static_cast<size_t>(out.w) * rows);
            }
        }
    };
    // A task per block of tiles while there are enough for the threads;
    // with fewer (small planes, where the products are most of the work)
    // the caller transforms each block (one part: its rows being split
    // share one buffer), then the weight panels are shared out.
    const size_t panel_size = static_cast<size_t>(NN) * kGemmM * ld;
    const TiledJob job{blocks, 1, panels_m, v_size, panel_size * panels_m, panel_size, work, 1};
    return run_tiled(
        job, opt, [&](int blk, int, int, float* v) { transform_input(blk, v); }, multiply_and_transform);
}

}  // namespace ncnn
