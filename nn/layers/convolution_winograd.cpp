#include "nn/layers/convolution_winograd.h"

#include "nn/layers/convolution_winograd_transforms.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "nn/instruction_set.h"
#include "nn/lane_mask.h"
#include "nn/layer_util.h"
#include "nn/layers/clamp_ps.h"
#include "nn/layers/convolution_packed.h"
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

// A 4 x 4 transpose in each 128-bit half: in each half, lane i of out[j] is
// lane j of in[i].
inline void transpose4_in_halves(const __m256* in, __m256* out) {
    const __m256 a = _mm256_unpacklo_ps(in[0], in[1]), b = _mm256_unpackhi_ps(in[0], in[1]);
    const __m256 c = _mm256_unpacklo_ps(in[2], in[3]), d = _mm256_unpackhi_ps(in[2], in[3]);
    out[0] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
}

// Stores the first n of the 8 * count values v holds in order: whole
// vectors straight, a part one through a buffer.
inline void store_first(const __m256* v, int count, float* o, int n) {
    for (int i = 0; i < count; i++, o += 8, n -= 8) {
        if (n >= 8) {
            _mm256_storeu_ps(o, v[i]);
            continue;
        }
        if (n > 0) {
            alignas(32) float tmp[8];
            _mm256_store_ps(tmp, v[i]);
            int j = 0;
            if (n >= 4) _mm_storeu_ps(o, _mm_load_ps(tmp)), j = 4;
            for (; j < n; j++) o[j] = tmp[j];
        }
        return;
    }
}

// Stores one output row of 8 tiles: y[j] holds column j of each tile, so
// that output column m * t + j is lane t of y[j]. n columns are kept.
inline void store_tiles(const __m256* y, float* o, int n, std::integral_constant<int, 2>) {
    const __m256 lo = _mm256_unpacklo_ps(y[0], y[1]), hi = _mm256_unpackhi_ps(y[0], y[1]);
    const __m256 v[2] = {_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31)};
    store_first(v, 2, o, n);
}

inline void store_tiles(const __m256* y, float* o, int n, std::integral_constant<int, 4>) {
    // tiles (0, 4), (1, 5), (2, 6), (3, 7) in t[0 .. 3], one per 128-bit half
    __m256 t[4];
    transpose4_in_halves(y, t);
    const __m256 v[4] = {_mm256_permute2f128_ps(t[0], t[1], 0x20), _mm256_permute2f128_ps(t[2], t[3], 0x20),
                         _mm256_permute2f128_ps(t[0], t[1], 0x31), _mm256_permute2f128_ps(t[2], t[3], 0x31)};
    store_first(v, 4, o, n);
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

// Tiles go in blocks of kBlockTiles, in order along the tile rows: a block's
// transformed input is, per position and input channel, one row of as many
// values, the layout the matrix-product tiles read (two of kGemmN columns,
// or one twice as wide).
constexpr int kBlockTiles = 2 * kGemmN;

// Columns the products of a plane of `tiles` tiles compute: whole blocks,
// the last rounded up to whole product tiles.
int product_columns(int tiles) {
    const int last = tiles % kBlockTiles;
    return tiles / kBlockTiles * kBlockTiles + (last + kGemmN - 1) / kGemmN * kGemmN;
}

// Input columns a run of 8 tiles reads from its first: 8 * m + 2, rounded
// up to what the loads in tile_columns cover.
constexpr int run_span(int m) { return 8 * m + 4; }

// 8 values from 4 at o and 4 at o + h of one input row, ld(o) loading 4.
template <class Load>
inline __m256 two_quarters(const Load& ld, int o, int h) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(ld(o)), ld(o + h), 1);
}

// c[j] = column j of 8 tiles side by side, m apart along one input row
// (lane l: value m * l + j of the row), ld(o) loading the row's 4 values
// from o on. The row is read in quarters placed straight into the halves
// the shuffles below take them from.
template <class Load>
inline void tile_columns(const Load& ld, __m256* c, std::integral_constant<int, 2>) {
    for (int h = 0; h < 2; h++) {
        // tiles 0, 1 | 4, 5 and 2, 3 | 6, 7 from column 2 * h on
        const __m256 a0 = two_quarters(ld, 2 * h, 8), a1 = two_quarters(ld, 2 * h + 4, 8);
        c[2 * h] = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
        c[2 * h + 1] = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

template <class Load>
inline void tile_columns(const Load& ld, __m256* c, std::integral_constant<int, 4>) {
    __m256 b[5];  // tile k | tile k + 4
    for (int k = 0; k < 5; k++) b[k] = two_quarters(ld, 4 * k, 16);
    transpose4_in_halves(b, c);
    // columns 4 and 5 are the next tile's 0 and 1
    const __m256 v0 = _mm256_unpacklo_ps(b[1], b[2]), v2 = _mm256_unpacklo_ps(b[3], b[4]);
    c[4] = _mm256_shuffle_ps(v0, v2, _MM_SHUFFLE(1, 0, 1, 0));
    c[5] = _mm256_shuffle_ps(v0, v2, _MM_SHUFFLE(3, 2, 3, 2));
}

// Where the input of a run of tiles comes from: one input channel, its
// padding, and per padded column (from 0) masks of those in the padded
// plane and of those holding input values.
struct RunSource {
    const float* src;
    int w, h, pad_l, pad_t, padded_w, padded_h;
    float pad_value;
    const int32_t* plane;
    const int32_t* inside;
};

#include "nn/target_avx512_begin.h"
namespace wide {

// A 4 x 4 transpose in each 128-bit quarter: in each quarter, lane i of
// out[j] is lane j of in[i].
inline void transpose4_in_quarters(const __m512* in, __m512* out) {
    const __m512 a = _mm512_unpacklo_ps(in[0], in[1]), b = _mm512_unpackhi_ps(in[0], in[1]);
    const __m512 c = _mm512_unpacklo_ps(in[2], in[3]), d = _mm512_unpackhi_ps(in[2], in[3]);
    out[0] = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
}

// A 4 x 4 transpose of 128-bit quarters: quarter i of out[j] is quarter j of
// in[i].
inline void transpose_quarters(const __m512* in, __m512* out) {
    const __m512 t0 = _mm512_shuffle_f32x4(in[0], in[1], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 t1 = _mm512_shuffle_f32x4(in[0], in[1], _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 t2 = _mm512_shuffle_f32x4(in[2], in[3], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 t3 = _mm512_shuffle_f32x4(in[2], in[3], _MM_SHUFFLE(3, 2, 3, 2));
    out[0] = _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0));
    out[1] = _mm512_shuffle_f32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1));
    out[2] = _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0));
    out[3] = _mm512_shuffle_f32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1));
}

// B^T applied to the 6 values of 16 tiles of 4x4 outputs.
inline void input_transform4(const __m512* d, __m512* o) {
    const __m512 two = _mm512_set1_ps(2.f), four = _mm512_set1_ps(4.f), five = _mm512_set1_ps(5.f);
    const __m512 d4_d2 = _mm512_sub_ps(d[4], d[2]);
    const __m512 d4_4d2 = _mm512_fnmadd_ps(four, d[2], d[4]);
    const __m512 d3_4d1 = _mm512_fnmadd_ps(four, d[1], d[3]);
    const __m512 d3_d1_2 = _mm512_mul_ps(two, _mm512_sub_ps(d[3], d[1]));
    o[0] = _mm512_add_ps(_mm512_fnmadd_ps(five, d[2], _mm512_mul_ps(four, d[0])), d[4]);
    o[1] = _mm512_add_ps(d4_4d2, d3_4d1);
    o[2] = _mm512_sub_ps(d4_4d2, d3_4d1);
    o[3] = _mm512_add_ps(d4_d2, d3_d1_2);
    o[4] = _mm512_sub_ps(d4_d2, d3_d1_2);
    o[5] = _mm512_add_ps(_mm512_fnmadd_ps(five, d[3], _mm512_mul_ps(four, d[1])), d[5]);
}

// c[j] = column j of 16 tiles of 4 side by side, from z[q] = the row's 16
// values from 16 * q on: the 128-bit quarters regrouped so that each holds
// four tiles, then a 4 x 4 transpose in each.
inline void tile_columns16(const __m512* z, __m512* c) {
    // tiles k, k + 4, k + 8, k + 12 in b[k]; b[4] the next tile of b[3]'s
    __m512 b[5];
    transpose_quarters(z, b);
    const __m512 u = _mm512_shuffle_f32x4(z[1], z[2], 0), w = _mm512_shuffle_f32x4(z[3], z[4], 0);
    b[4] = _mm512_shuffle_f32x4(u, w, _MM_SHUFFLE(2, 0, 2, 0));
    transpose4_in_quarters(b, c);
    // columns 4 and 5 are the next tile's 0 and 1
    const __m512 v0 = _mm512_unpacklo_ps(b[1], b[2]), v2 = _mm512_unpacklo_ps(b[3], b[4]);
    c[4] = _mm512_shuffle_ps(v0, v2, _MM_SHUFFLE(1, 0, 1, 0));
    c[5] = _mm512_shuffle_ps(v0, v2, _MM_SHUFFLE(3, 2, 3, 2));
}

// V = B^T d B for n <= 16 tiles of 4x4 outputs along tile row ty from
// padded column X0 on, position e at dst + e * estep.
static void transform_run16(const RunSource& s, int ty, int X0, int n, float* dst, size_t estep) {
    constexpr int N = 6;
    const int x = X0 - s.pad_l;
    // 16 tiles read 66 columns; the fifth load keeps its first 4
    const bool edge = x < 0 || x + 68 > s.w || X0 + 68 > s.padded_w;
    const __mmask16 last = 0x000F;
    // over the edges, the lanes of each load in the padded plane and in the
    // input row, the same for every row
    __mmask16 plane[5] = {}, inside[5] = {};
    if (edge)
        for (int q = 0; q < 5; q++) {
            const __mmask16 lanes = q == 4 ? last : 0xFFFF;
            const __m512i zero = _mm512_setzero_si512();
            plane[q] = _mm512_mask_cmpneq_epi32_mask(lanes, _mm512_loadu_si512(s.plane + X0 + 16 * q), zero);
            inside[q] = _mm512_mask_cmpneq_epi32_mask(lanes, _mm512_loadu_si512(s.inside + X0 + 16 * q), zero);
        }
    __m512 r[N][N];  // the tiles' input rows
    for (int i = 0; i < N; i++) {
        const int Y = ty * 4 + i, y = Y - s.pad_t;
        const bool row_in = Y < s.padded_h && y >= 0 && y < s.h;
        const float* row = s.src + static_cast<ptrdiff_t>(y) * s.w + x;  // y < 0: a row above, never read
        __m512 z[5];
        if (row_in && !edge) {
            for (int q = 0; q < 4; q++) z[q] = _mm512_loadu_ps(row + 16 * q);
            z[4] = _mm512_maskz_loadu_ps(last, row + 64);
        } else {
            const __m512 pad = _mm512_set1_ps(Y < s.padded_h ? s.pad_value : 0.f);
            for (int q = 0; q < 5; q++) {
                const __m512 outside = edge ? _mm512_maskz_mov_ps(plane[q], pad) : pad;
                // lanes off the row are not read
                z[q] = row_in ? _mm512_mask_loadu_ps(outside, inside[q], row + 16 * q) : outside;
            }
        }
        tile_columns16(z, r[i]);
    }
    // B^T d column by column, then its rows times B
    const __mmask16 keep = static_cast<__mmask16>((1u << n) - 1);
    for (int j = 0; j < N; j++) {
        __m512 col[N], o[N];
        for (int i = 0; i < N; i++) col[i] = r[i][j];
        input_transform4(col, o);
        for (int i = 0; i < N; i++) r[i][j] = o[i];
    }
    for (int i = 0; i < N; i++) {
        __m512 o[N];
        input_transform4(r[i], o);
        for (int j = 0; j < N; j++) _mm512_mask_storeu_ps(dst + estep * (i * N + j), keep, o[j]);
    }
}

// A^T applied to the 6 products of 16 tiles of 4x4 outputs.
inline void output_transform4(const __m512* p, __m512* y) {
    const __m512 s12 = _mm512_add_ps(p[1], p[2]), d12 = _mm512_sub_ps(p[1], p[2]);
    const __m512 s34 = _mm512_add_ps(p[3], p[4]), d34 = _mm512_sub_ps(p[3], p[4]);
    y[0] = _mm512_add_ps(_mm512_add_ps(p[0], s12), s34);
    y[1] = _mm512_fmadd_ps(_mm512_set1_ps(2.f), d34, d12);
    y[2] = _mm512_fmadd_ps(_mm512_set1_ps(4.f), s34, s12);
    y[3] = _mm512_add_ps(_mm512_fmadd_ps(_mm512_set1_ps(8.f), d34, d12), p[5]);
}

// The outputs of 16 tiles of 4x4 from their products (position e at
// m + e * estep): A^T M A plus the bias, clamped to [lo, hi] where
// `clamped` (NaN made lo where nan_low, see Clamp), the first `rows` rows
// and `cols` columns stored from o on (rows out_w apart).
static void output_run16(const float* m, size_t estep, float bias, bool clamped, float lo, float hi, bool nan_low,
                         float* o, int out_w, int rows, int cols) {
    constexpr int N = 6;
    __m512 t[4][N];  // M A, column k in t[k]
    for (int i = 0; i < N; i++) {
        __m512 p[N], y[4];
        for (int j = 0; j < N; j++) p[j] = _mm512_loadu_ps(m + estep * (i * N + j));
        output_transform4(p, y);
        for (int k = 0; k < 4; k++) t[k][i] = y[k];
    }
    __m512 a[4][4];  // A^T M A, column k of the tiles in a[k]
    for (int k = 0; k < 4; k++) output_transform4(t[k], a[k]);
    const __m512 bv = _mm512_set1_ps(bias), lv = _mm512_set1_ps(lo), hv = _mm512_set1_ps(hi);
    for (int r = 0; r < rows; r++) {
        __m512 y[4];
        for (int k = 0; k < 4; k++) {
            y[k] = _mm512_add_ps(a[k][r], bv);
            if (clamped) y[k] = _mm512_min_ps(hv, nan_low ? _mm512_max_ps(y[k], lv) : _mm512_max_ps(lv, y[k]));
        }
        // s[q] holds in 128-bit quarter l the 4 outputs of tile 4 l + q
        __m512 s[4];
        transpose4_in_quarters(y, s);
        // tiles 4 q .. 4 q + 3 in v[q]
        __m512 v[4];
        transpose_quarters(s, v);
        float* row = o + static_cast<size_t>(r) * out_w;
        for (int q = 0; q < 4 && 16 * q < cols; q++) {
            const int k = cols - 16 * q;
            _mm512_mask_storeu_ps(row + 16 * q, static_cast<__mmask16>(k >= 16 ? 0xFFFF : (1u << k) - 1), v[q]);
        }
    }
}

}  // namespace wide
#include "nn/target_end.h"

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
        // against 16 for 4, but on small planes its product tiles are mostly
        // empty. Its transforms cost more per product, hence the margin.
        const int tiles2 = ((out.w + 1) / 2) * ((out.h + 1) / 2), tiles4 = ((out.w + 3) / 4) * ((out.h + 3) / 4);
        tile = !packed4_.empty() && 36 * product_columns(tiles4) * 5 <= 16 * product_columns(tiles2) * 4 ? 4 : 2;
    }
    if (tile == 4)
        return run_tiles(std::integral_constant<int, 4>(), packed4_, in, pads, pad_value, out, bias, act, opt);
    return run_tiles(std::integral_constant<int, 2>(), packed2_, in, pads, pad_value, out, bias, act, opt);
}

template <int M>
int Winograd3x3::run_tiles(std::integral_constant<int, M> tile, const std::vector<PackedWeights>& packed, const Mat& in,
                           const Pads& pads, float pad_value, Mat& out, const Mat& bias, const Activation& act,
                           const Option& opt) const {
    constexpr int N = M + 2, NN = N * N, T = kBlockTiles, span = run_span(M);
    // product rows hold a block's columns and what the last run of tiles
    // reads past them
    constexpr int ldm = T + kGemmN;
    const int inch = in.c, outch = out.c;
    const int tw = (out.w + M - 1) / M, th = (out.h + M - 1) / M, tiles = tw * th;
    const int blocks = (tiles + T - 1) / T, panels_m = packed[0].panels();
    const int padded_w = in.w + pads.l + pads.r, padded_h = in.h + pads.t + pads.b;
    // positions one cache line past a block's rows of all channels, so that
    // the NN values a transform stores do not crowd into a few cache sets
    const size_t v_estep = static_cast<size_t>(inch) * T + 16;
    std::vector<size_t> vrows(inch);
    for (int k = 0; k < inch; k++) vrows[k] = static_cast<size_t>(k) * T;
    const Kernels& kern = kernels();
    const bool wide16 = instruction_set() == InstructionSet::avx512;
    Clamp clamp;
    const bool fused = Clamp::of(act, clamp), clamped = fused && act.type != 0;
    // Over the edges input rows are read through masks of the padded columns
    // that lie in the padded plane and of those that hold input values: the
    // pad value fills the padded plane's other columns and zeros those past
    // it (read only by outputs not kept).
    // (a run reads at most 80 columns from its first)
    const int mask_columns = tw * M + 80;
    std::vector<int32_t> plane_mask(mask_columns), input_mask(mask_columns);
    for (int X = 0; X < mask_columns; X++) {
        plane_mask[X] = X < padded_w ? -1 : 0;
        input_mask[X] = X < padded_w && X >= pads.l && X - pads.l < in.w ? -1 : 0;
    }
    const auto column_mask = [](const std::vector<int32_t>& m, int X) {
        return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data() + X)));
    };
    // f(c, ty, tx, n) for the runs of up to `width` tiles of block blk along
    // each tile row: n tiles from (ty, tx) on, at column c of the block
    auto for_each_run = [&](int blk, int width, const auto& f) {
        const int t0 = blk * T, t1 = std::min(tiles, t0 + T);
        for (int t = t0; t < t1;) {
            const int ty = t / tw, end = std::min(t1, (ty + 1) * tw);
            for (int s = t; s < end; s += width) f(s - t0, ty, s - ty * tw, std::min(width, end - s));
            t = end;
        }
    };
    // V = B^T d B for input channels [k0, k1) of the tiles of block blk
    // into v: per position, a row of T columns per channel
    auto transform_input = [&](int blk, int k0, int k1, float* v) {
        if (M == 4 && wide16) {
            // with 512-bit registers, runs of 16 tiles
            for (int q = k0; q < k1; q++) {
                const RunSource rs{
                    in.channel(q),    in.w, in.h, pads.l, pads.t, padded_w, padded_h, pad_value, plane_mask.data(),
                    input_mask.data()};
                for_each_run(blk, 16, [&](int c, int ty, int tx, int n) {
                    wide::transform_run16(rs, ty, tx * M, n, v + static_cast<size_t>(q) * T + c, v_estep);
                });
            }
            return;
        }
        for (int q = k0; q < k1; q++) {
            const float* src = in.channel(q);
            for_each_run(blk, 8, [&](int c, int ty, int tx, int n) {
                const int X0 = tx * M, x = X0 - pads.l;
                const bool edge = x < 0 || x + span > in.w || X0 + span > padded_w;
                __m256 r[N][N];  // the tiles' input rows
                for (int i = 0; i < N; i++) {
                    const int Y = ty * M + i, y = Y - pads.t;
                    const bool row_in = Y < padded_h && y >= 0 && y < in.h;
                    const float* row = src + static_cast<ptrdiff_t>(y) * in.w + x;  // y < 0: a row above, never read
                    const __m128 pad = _mm_set1_ps(Y < padded_h ? pad_value : 0.f);
                    if (row_in && !edge) {
                        tile_columns([&](int o) { return _mm_loadu_ps(row + o); }, r[i], tile);
                    } else if (row_in) {
                        tile_columns(
                            [&](int o) {
                                // lanes off the row are not read
                                const __m128 m = column_mask(input_mask, X0 + o);
                                return _mm_blendv_ps(_mm_and_ps(column_mask(plane_mask, X0 + o), pad),
                                                     _mm_maskload_ps(row + o, _mm_castps_si128(m)), m);
                            },
                            r[i], tile);
                    } else {
                        tile_columns([&](int o) { return _mm_and_ps(column_mask(plane_mask, X0 + o), pad); }, r[i],
                                     tile);
                    }
                }
                const __m256i mask = first_lanes(n);
                float* dst = v + static_cast<size_t>(q) * T + c;
                // B^T d column by column, then its rows times B
                for (int j = 0; j < N; j++) {
                    __m256 col[N], o[N];
                    for (int i = 0; i < N; i++) col[i] = r[i][j];
                    input_transform(col, o, tile);
                    for (int i = 0; i < N; i++) r[i][j] = o[i];
                }
                for (int i = 0; i < N; i++) {
                    __m256 o[N];
                    input_transform(r[i], o, tile);
                    for (int j = 0; j < N; j++) {
                        float* d = dst + v_estep * (i * N + j);
                        if (n == 8)
                            _mm256_storeu_ps(d, o[j]);
                        else
                            _mm256_maskstore_ps(d, mask, o[j]);
                    }
                }
            });
        }
    };
    // Per weight panel in [pm0, pm1): the NN products (outputs x inputs) by
    // (inputs x tiles) for its output rows, then the output transform A^T M A
    // of those channels, the bias and the activation. m holds one panel's
    // products (NN positions of kGemmM rows of ldm), which stay in cache for
    // the transform.
    auto multiply_and_transform = [&](int blk, int pm0, int pm1, const float* v, float* m) {
        const int nt = std::min(T, tiles - blk * T);
        constexpr size_t estep = static_cast<size_t>(kGemmM) * ldm;
        const float zero[kGemmM] = {};
        const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
        for (int pm = pm0; pm < pm1; pm++) {
            for (int e = 0; e < NN; e++) {
                const float* ve = v + e * v_estep;
                float* me = m + e * estep;
                if (kern.gemm_tile_wide && nt > kGemmN)
                    kern.gemm_tile_wide(packed[e].panel(pm), ve, inch, zero, 1.f, me, ldm);
                else
                    for (int c = 0; c < nt; c += kGemmN)
                        kern.gemm_tile(packed[e].panel(pm), ve + c, vrows.data(), inch, zero, 1.f, me + c, ldm);
            }
            for (int p = pm * kGemmM; p < std::min(outch, (pm + 1) * kGemmM); p++) {
                const __m256 bv = _mm256_set1_ps(bias.empty() ? 0.f : bias[p]);
                float* plane = out.channel(p);
                const float* mp = m + static_cast<size_t>(p - pm * kGemmM) * ldm;
                if (M == 4 && wide16) {
                    for_each_run(blk, 16, [&](int c, int ty, int tx, int n) {
                        const int y0 = ty * M, x0 = tx * M;
                        const int rows = std::min(M, out.h - y0), cols = std::min(M * n, out.w - x0);
                        float* o = plane + static_cast<size_t>(y0) * out.w + x0;
                        wide::output_run16(mp + c, estep, bias.empty() ? 0.f : bias[p], clamped, clamp.lo, clamp.hi,
                                           clamp.nan_low, o, out.w, rows, cols);
                        for (int r = 0; r < rows && !fused; r++) act.apply(o + static_cast<size_t>(r) * out.w, cols);
                    });
                    continue;
                }
                for_each_run(blk, 8, [&](int c, int ty, int tx, int n) {
                    __m256 t[M][N];  // M A, column k in t[k]
                    for (int i = 0; i < N; i++) {
                        __m256 pi[N], y[M];
                        for (int j = 0; j < N; j++) pi[j] = _mm256_loadu_ps(mp + estep * (i * N + j) + c);
                        output_transform(pi, y, tile);
                        for (int k = 0; k < M; k++) t[k][i] = y[k];
                    }
                    __m256 a[M][M];  // A^T M A, column k of the tiles in a[k]
                    for (int k = 0; k < M; k++) output_transform(t[k], a[k], tile);
                    const int y0 = ty * M, x0 = tx * M;
                    const int rows = std::min(M, out.h - y0), cols = std::min(M * n, out.w - x0);
                    for (int r = 0; r < rows; r++) {
                        __m256 y[M];
                        for (int k = 0; k < M; k++) {
                            y[k] = _mm256_add_ps(a[k][r], bv);
                            if (clamped) y[k] = clamp_ps(y[k], lo, hi, clamp.nan_low);
                        }
                        float* o = plane + static_cast<size_t>(y0 + r) * out.w + x0;
                        store_tiles(y, o, cols, tile);
                        if (!fused) act.apply(o, cols);
                    }
                });
            }
        }
    };

    // A task per block of tiles while there are enough for the threads;
    // with fewer (small planes, where the products are most of the work)
    // the caller's blocks are transformed with their input channels shared
    // out, then multiplied with the weight panels shared out.
    const size_t work = static_cast<size_t>(NN) * outch * inch * tiles;
    const size_t panel_size = static_cast<size_t>(NN) * kGemmM * ldm;
    const TiledJob job{blocks, inch, panels_m, NN * v_estep, panel_size, panel_size, work, 1};
    return run_tiled(job, opt, transform_input, multiply_and_transform);
}

}  // namespace ncnn
