#include "nn/layers/convolution_packed_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "nn/layer_util.h"
#include "nn/layers/clamp_ps.h"
#include "nn/layers/convolution_winograd_transforms.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

constexpr int kM = 4, kN = kM + 2, kNN = kN * kN;
using Tile = std::integral_constant<int, kM>;

// Tiles transformed and multiplied together: their transformed input and
// the products of one block of outputs stay in the processor's cache, and
// the weights of a position are read once per such run.
constexpr int kTilesPerRun = 32;

}  // namespace

bool PackedWinograd3x3::suits(const ConvParams& cp, int inch) {
    return cp.kw == 3 && cp.kh == 3 && cp.sw == 1 && cp.sh == 1 && cp.dw == 1 && cp.dh == 1 && cp.group == 1 &&
           inch % 8 == 0 && inch > 0 && cp.num_output % 8 == 0 && cp.num_output > 0;
}

void PackedWinograd3x3::prepare(const Mat& weights, const Mat& bias, int outch, int inch) {
    in_packs_ = inch / 8;
    out_packs_ = outch / 8;
    const std::vector<float> u = winograd_weights(weights, outch, inch, kM);
    positions_.assign(kNN, PackedBlocks());
    for (int e = 0; e < kNN; e++)
        positions_[e].prepare(u.data() + static_cast<size_t>(e) * outch * inch, outch, inch, 1, 8);
    bias_.assign(outch, 0.f);
    for (int o = 0; o < outch && !bias.empty(); o++) bias_[o] = bias[o];
}

int PackedWinograd3x3::run(const Mat& in, const Pads& pads, float pad_value, Mat& out, const Activation& act,
                           const Option& opt) const {
    const int tw = (out.w + kM - 1) / kM, th = (out.h + kM - 1) / kM;
    const int tiles = tw * th;
    const int per_run = std::min(tiles, kTilesPerRun);
    const int runs = (tiles + per_run - 1) / per_run;
    const int nblocks = positions_[0].count();
    const int in_packs = in_packs_;
    // transformed input: position, input pack, tile, lane; products of one
    // block of up to four output packs: position, pack, tile, lane
    const size_t tile_step = static_cast<size_t>(per_run) * 8;
    // positions one cache line past a multiple of the tile step, so that
    // the 36 values a transform reads do not crowd into a few cache sets
    const size_t v_pos = in_packs * tile_step + 16, m_pos = 4 * tile_step + 16;
    const size_t v_size = kNN * v_pos, m_size = kNN * m_pos;
    const float* src = static_cast<const float*>(in.data);
    const int padded_w = in.w + pads.l + pads.r, padded_h = in.h + pads.t + pads.b;
    Clamp clamp;
    const bool fused = Clamp::of(act, clamp);
    const Clamp none;
    static const float zero_bias[32] = {};

    // V = B^T d B for input packs [kp0, kp1) of the tiles [t0, t0 + n)
    auto transform_input = [&](int t0, int n, int kp0, int kp1, float* v) {
        const __m256 pv = _mm256_set1_ps(pad_value), zero = _mm256_setzero_ps();
        for (int kp = kp0; kp < kp1; kp++) {
            const float* plane = src + in.cstep * kp;
            for (int t = 0; t < n; t++) {
                const int ty = (t0 + t) / tw, tx = (t0 + t) % tw;
                const int y0 = ty * kM - pads.t, x0 = tx * kM - pads.l;
                __m256 d[kN][kN];
                if (y0 >= 0 && x0 >= 0 && y0 + kN <= in.h && x0 + kN <= in.w) {
                    for (int i = 0; i < kN; i++)
                        for (int j = 0; j < kN; j++)
                            d[i][j] = _mm256_loadu_ps(plane + (static_cast<size_t>(y0 + i) * in.w + x0 + j) * 8);
                } else {
                    // the pad value around the input, zeros past the padded
                    // plane (read only by outputs that are not kept)
                    for (int i = 0; i < kN; i++)
                        for (int j = 0; j < kN; j++) {
                            const int y = y0 + i, x = x0 + j;
                            if (y >= 0 && y < in.h && x >= 0 && x < in.w)
                                d[i][j] = _mm256_loadu_ps(plane + (static_cast<size_t>(y) * in.w + x) * 8);
                            else
                                d[i][j] = y + pads.t < padded_h && x + pads.l < padded_w ? pv : zero;
                        }
                }
                __m256 c[kN][kN];  // B^T d, column by column
                for (int j = 0; j < kN; j++) {
                    __m256 col[kN], o[kN];
                    for (int i = 0; i < kN; i++) col[i] = d[i][j];
                    input_transform(col, o, Tile());
                    for (int i = 0; i < kN; i++) c[i][j] = o[i];
                }
                float* dst = v + kp * tile_step + t * 8;
                for (int i = 0; i < kN; i++) {
                    __m256 o[kN];
                    input_transform(c[i], o, Tile());
                    for (int j = 0; j < kN; j++) _mm256_storeu_ps(dst + (i * kN + j) * v_pos, o[j]);
                }
            }
        }
    };
    // the products of output block bi for the tiles [t0, t0 + n), then
    // A^T m A, the bias and the activation into the output
    auto multiply_and_transform = [&](int t0, int n, int bi, const float* v, float* m) {
        const int tap0 = 0;
        for (int e = 0; e < kNN; e++) {
            const PackedRun run{v + e * v_pos, tile_step, in_packs, &tap0, 1, 8, 8};
            positions_[e].compute(run, bi, n, zero_bias, none, m + e * m_pos, tile_step);
        }
        const PackedBlocks::Block& blk = positions_[0].block(bi);
        const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
        for (int p = 0; p < blk.np; p++) {
            const __m256 bv = _mm256_loadu_ps(bias_.data() + (blk.op + p) * 8);
            float* plane = static_cast<float*>(out.data) + out.cstep * (blk.op + p);
            for (int t = 0; t < n; t++) {
                const float* s = m + p * tile_step + t * 8;
                __m256 c[kM][kN];  // m A, column k in c[k]
                for (int i = 0; i < kN; i++) {
                    __m256 row[kN], y[kM];
                    for (int j = 0; j < kN; j++) row[j] = _mm256_loadu_ps(s + (i * kN + j) * m_pos);
                    output_transform(row, y, Tile());
                    for (int k = 0; k < kM; k++) c[k][i] = y[k];
                }
                const int ty = (t0 + t) / tw, tx = (t0 + t) % tw;
                const int rows = std::min(kM, out.h - ty * kM), cols = std::min(kM, out.w - tx * kM);
                for (int k = 0; k < cols; k++) {
                    __m256 y[kM];  // column k of the tile's outputs
                    output_transform(c[k], y, Tile());
                    for (int r = 0; r < rows; r++) {
                        const __m256 o = clamp_ps(_mm256_add_ps(y[r], bv), lo, hi, clamp.nan_low);
                        _mm256_storeu_ps(plane + (static_cast<size_t>(ty * kM + r) * out.w + tx * kM + k) * 8, o);
                    }
                }
                if (!fused)
                    for (int r = 0; r < rows; r++)
                        act.apply(plane + (static_cast<size_t>(ty * kM + r) * out.w + tx * kM) * 8,
                                  static_cast<size_t>(cols) * 8);
            }
        }
    };

    const size_t work = static_cast<size_t>(kNN) * in_packs_ * 8 * out_packs_ * 8 * tiles;
    // a task per run of tiles while there are two per thread; with fewer
    // (small planes, where the products are most of the work) the input
    // packs, then the output blocks, are shared out
    const TiledJob job{runs, in_packs, nblocks, v_size, m_size, m_size, work, 2};
    return run_tiled(
        job, opt,
        [&](int r, int kp0, int kp1, float* v) {
            const int t0 = r * per_run;
            transform_input(t0, std::min(per_run, tiles - t0), kp0, kp1, v);
        },
        [&](int r, int b0, int b1, const float* v, float* m) {
            const int t0 = r * per_run;
            for (int bi = b0; bi < b1; bi++) multiply_and_transform(t0, std::min(per_run, tiles - t0), bi, v, m);
        });
}

}  // namespace ncnn
