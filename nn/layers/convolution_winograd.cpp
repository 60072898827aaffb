#include "nn/layers/convolution_winograd.h"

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

int Winograd3x3::run(const Mat& in, Mat& out, const Mat& bias, const Activation& act, const Option& opt) const {
    const int inch = in.c, outch = out.c;
    const int tw = (out.w + 1) / 2, th = (out.h + 1) / 2;
    const int tiles = tw * th;
    // tiles rounded up to whole column panels; the rows of one channel are
    // kept off multiples of 4 KiB apart, which would share cache sets
    int npad = (tiles + kGemmN - 1) / kGemmN * kGemmN;
    if (npad % 1024 == 0) npad += kGemmN;
    Mat v(npad, 16, inch);   // transformed input: channel, position, tile
    Mat m(npad, 16, outch);  // products: output channel, position, tile
    if (v.empty() || m.empty()) return -100;
    parallel_for(inch, opt.num_threads, static_cast<size_t>(16) * inch * npad, [&](int q, int) {
        const float* src = in.channel(q);
        float* dst[16];
        for (int e = 0; e < 16; e++) dst[e] = v.channel(q).row(e);
        for (int e = 0; e < 16; e++) std::fill(dst[e] + tiles, dst[e] + npad, 0.f);
        for (int t = 0; t < tiles; t++) {
            float d[4][4];
            const int y0 = (t / tw) * 2, x0 = (t % tw) * 2;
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
    std::vector<size_t> rows(inch);
    for (int k = 0; k < inch; k++) rows[k] = static_cast<size_t>(k) * v.cstep;
    const int panels_n = npad / kGemmN, panels_m = packed_[0].panels();
    const Kernels& kern = kernels();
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
            for (int r = 0; !whole && r < valid; r++)
                std::memcpy(o + m.cstep * r, acc + r * kGemmN, kGemmN * sizeof(float));
        }
    });
    parallel_for(outch, opt.num_threads, static_cast<size_t>(16) * outch * npad, [&](int p, int) {
        const float* src[16];
        for (int e = 0; e < 16; e++) src[e] = m.channel(p).row(e);
        float* dst = out.channel(p);
        const float bv = bias.empty() ? 0.f : bias[p];
        for (int t = 0; t < tiles; t++) {
            float r[4][2];  // M A
            for (int i = 0; i < 4; i++) {
                const float m0 = src[i * 4][t], m1 = src[i * 4 + 1][t], m2 = src[i * 4 + 2][t], m3 = src[i * 4 + 3][t];
                r[i][0] = m0 + m1 + m2;
                r[i][1] = m1 - m2 - m3;
            }
            const int y0 = (t / tw) * 2, x0 = (t % tw) * 2;
            for (int j = 0; j < 2; j++) {
                const float y_0 = r[0][j] + r[1][j] + r[2][j], y_1 = r[1][j] - r[2][j] - r[3][j];
                if (x0 + j >= out.w) continue;
                dst[static_cast<size_t>(y0) * out.w + x0 + j] = y_0 + bv;
                if (y0 + 1 < out.h) dst[static_cast<size_t>(y0 + 1) * out.w + x0 + j] = y_1 + bv;
            }
        }
        act.apply(dst, static_cast<size_t>(out.w) * out.h);
    });
    return 0;
}

}  // namespace ncnn
