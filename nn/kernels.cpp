#include "nn/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nn/instruction_set.h"

namespace ncnn {

namespace avx {
// a * b + c for sums that cancel, as close as a fused multiply-add: the
// product of two floats is exact in double, and the sum is rounded to double
// before float (which can differ from a single rounding by an ulp).
static inline __m256d fmadd_in_double(__m128 a, __m128 b, __m128 c) {
    return _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(a), _mm256_cvtps_pd(b)), _mm256_cvtps_pd(c));
}
static inline __m256 fmadd_rounded_once(__m256 a, __m256 b, __m256 c) {
    const __m128 lo = _mm256_cvtpd_ps(
        fmadd_in_double(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b), _mm256_castps256_ps128(c)));
    const __m128 hi = _mm256_cvtpd_ps(
        fmadd_in_double(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1), _mm256_extractf128_ps(c, 1)));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}
#define NN_KERNEL_FMADD(a, b, c) _mm256_add_ps(_mm256_mul_ps(a, b), c)
#define NN_KERNEL_FMADD_EXACT(a, b, c) fmadd_rounded_once(a, b, c)
#include "nn/kernels_body.h"
#include "nn/kernels_direct_body.h"
#include "nn/kernels_exp_body.h"
#undef NN_KERNEL_FMADD
#undef NN_KERNEL_FMADD_EXACT
}  // namespace avx

#include "nn/target_avx2_begin.h"
namespace avx2 {
#define NN_KERNEL_FMADD(a, b, c) _mm256_fmadd_ps(a, b, c)
#define NN_KERNEL_FMADD_EXACT(a, b, c) _mm256_fmadd_ps(a, b, c)
#include "nn/kernels_body.h"
#include "nn/kernels_direct_body.h"
#include "nn/kernels_exp_body.h"
#undef NN_KERNEL_FMADD
#undef NN_KERNEL_FMADD_EXACT
}  // namespace avx2
#include "nn/target_end.h"

#include "nn/target_avx512_begin.h"
namespace avx512 {

// The tile of the matrix product with each row's 16 columns in one
// register; even and odd k go to separate accumulators, so that enough
// multiply-adds are in flight to keep both units busy.
static void gemm_tile(const float* a, const float* b, const size_t* brow, int K, const float* bias, float neg_slope,
                      float* c, size_t ldc) {
    __m512 e0 = _mm512_setzero_ps(), e1 = e0, e2 = e0, e3 = e0, e4 = e0, e5 = e0;
    __m512 o0 = e0, o1 = e0, o2 = e0, o3 = e0, o4 = e0, o5 = e0;
// the kGemmM rows of one k (a: its weights, bv: its row of b) into the
// accumulators acc0 .. acc5
#define NN_KERNEL_ROWS(acc, a, bv)                              \
    acc##0 = _mm512_fmadd_ps(_mm512_set1_ps(a[0]), bv, acc##0); \
    acc##1 = _mm512_fmadd_ps(_mm512_set1_ps(a[1]), bv, acc##1); \
    acc##2 = _mm512_fmadd_ps(_mm512_set1_ps(a[2]), bv, acc##2); \
    acc##3 = _mm512_fmadd_ps(_mm512_set1_ps(a[3]), bv, acc##3); \
    acc##4 = _mm512_fmadd_ps(_mm512_set1_ps(a[4]), bv, acc##4); \
    acc##5 = _mm512_fmadd_ps(_mm512_set1_ps(a[5]), bv, acc##5);
    int k = 0;
    for (; k + 2 <= K; k += 2, a += 2 * kGemmM) {
        const __m512 be = _mm512_loadu_ps(b + brow[k]), bo = _mm512_loadu_ps(b + brow[k + 1]);
        NN_KERNEL_ROWS(e, a, be)
        NN_KERNEL_ROWS(o, (a + kGemmM), bo)
    }
    if (k < K) {
        const __m512 be = _mm512_loadu_ps(b + brow[k]);
        NN_KERNEL_ROWS(e, a, be)
    }
#undef NN_KERNEL_ROWS
    const __m512 zero = _mm512_setzero_ps(), slope = _mm512_set1_ps(neg_slope);
    const bool relu = neg_slope == 0.f, leaky = neg_slope != 1.f && !relu;
    // as the ReLU layer: NaN stays NaN (the maximum and minimum return their
    // second operand where one is NaN), and without a slope -inf becomes 0
#define NN_KERNEL_STORE_ROW(r)                                                          \
    {                                                                                   \
        __m512 v = _mm512_add_ps(_mm512_add_ps(e##r, o##r), _mm512_set1_ps(bias[r]));   \
        if (relu)                                                                       \
            v = _mm512_max_ps(zero, v);                                                 \
        else if (leaky)                                                                 \
            v = _mm512_fmadd_ps(_mm512_min_ps(zero, v), slope, _mm512_max_ps(zero, v)); \
        _mm512_storeu_ps(c + r * ldc, v);                                               \
    }
    NN_KERNEL_STORE_ROW(0)
    NN_KERNEL_STORE_ROW(1)
    NN_KERNEL_STORE_ROW(2)
    NN_KERNEL_STORE_ROW(3)
    NN_KERNEL_STORE_ROW(4)
    NN_KERNEL_STORE_ROW(5)
#undef NN_KERNEL_STORE_ROW
}

// The tile of 2 * kGemmN columns: two registers of b per k, each row's
// broadcast weight used twice, so that loads no longer bound the
// multiply-adds.
static void gemm_tile_wide(const float* a, const float* b, int K, const float* bias, float neg_slope, float* c,
                           size_t ldc) {
    __m512 l0 = _mm512_setzero_ps(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0;
    __m512 h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0;
    for (int k = 0; k < K; k++, a += kGemmM, b += 2 * kGemmN) {
        const __m512 bl = _mm512_loadu_ps(b), bh = _mm512_loadu_ps(b + kGemmN);
#define NN_KERNEL_ROW(r)                        \
    {                                           \
        const __m512 av = _mm512_set1_ps(a[r]); \
        l##r = _mm512_fmadd_ps(av, bl, l##r);   \
        h##r = _mm512_fmadd_ps(av, bh, h##r);   \
    }
        NN_KERNEL_ROW(0)
        NN_KERNEL_ROW(1)
        NN_KERNEL_ROW(2)
        NN_KERNEL_ROW(3)
        NN_KERNEL_ROW(4)
        NN_KERNEL_ROW(5)
#undef NN_KERNEL_ROW
    }
    const __m512 zero = _mm512_setzero_ps(), slope = _mm512_set1_ps(neg_slope);
    const bool relu = neg_slope == 0.f, leaky = neg_slope != 1.f && !relu;
    // NaN and -inf as in gemm_tile
#define NN_KERNEL_STORE_ROW(r)                                                             \
    {                                                                                      \
        const __m512 bv = _mm512_set1_ps(bias[r]);                                         \
        __m512 v0 = _mm512_add_ps(l##r, bv), v1 = _mm512_add_ps(h##r, bv);                 \
        if (relu) {                                                                        \
            v0 = _mm512_max_ps(zero, v0);                                                  \
            v1 = _mm512_max_ps(zero, v1);                                                  \
        } else if (leaky) {                                                                \
            v0 = _mm512_fmadd_ps(_mm512_min_ps(zero, v0), slope, _mm512_max_ps(zero, v0)); \
            v1 = _mm512_fmadd_ps(_mm512_min_ps(zero, v1), slope, _mm512_max_ps(zero, v1)); \
        }                                                                                  \
        _mm512_storeu_ps(c + r * ldc, v0);                                                 \
        _mm512_storeu_ps(c + r * ldc + kGemmN, v1);                                        \
    }
    NN_KERNEL_STORE_ROW(0)
    NN_KERNEL_STORE_ROW(1)
    NN_KERNEL_STORE_ROW(2)
    NN_KERNEL_STORE_ROW(3)
    NN_KERNEL_STORE_ROW(4)
    NN_KERNEL_STORE_ROW(5)
#undef NN_KERNEL_STORE_ROW
}

// The direct 3x3 row kernel (see Kernels::conv3x3_row8) over 16 outputs per
// register, for one group of 8 channels: columns [x0, x1) in passes of X
// runs of 16, each weight broadcast once for all runs of a pass; at stride 2
// the even and odd input columns are picked from two registers by one
// permutation each.
template <int S, int X>
static void conv3x3_runs(const float* const* rows, int inch, const float* w, const float* bias, bool relu, float* out,
                         size_t out_step, int nout, int x0, int x1, int outw) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int x = x0; x < x1; x += 16 * X) {
        __m512 acc[X][8];
        for (int j = 0; j < X; j++)
            for (int o = 0; o < 8; o++) acc[j][o] = _mm512_set1_ps(bias[o]);
        const float* k = w;
        for (int r = 0; r < inch * 3; r++, k += 24) {
            __m512 a0[X], a1[X], a2[X];
            for (int j = 0; j < X; j++) {
                const float* p = rows[r] + (x + 16 * j) * S;
                if (S == 1) {
                    a0[j] = _mm512_loadu_ps(p), a1[j] = _mm512_loadu_ps(p + 1), a2[j] = _mm512_loadu_ps(p + 2);
                } else {
                    const __m512 lo = _mm512_loadu_ps(p), hi = _mm512_loadu_ps(p + 16);
                    a0[j] = _mm512_permutex2var_ps(lo, even, hi);
                    a1[j] = _mm512_permutex2var_ps(lo, odd, hi);
                    a2[j] = _mm512_permutex2var_ps(_mm512_loadu_ps(p + 2), even, _mm512_loadu_ps(p + 18));
                }
            }
            for (int o = 0; o < 8; o++) {
                const __m512 k0 = _mm512_set1_ps(k[o]), k1 = _mm512_set1_ps(k[8 + o]), k2 = _mm512_set1_ps(k[16 + o]);
                for (int j = 0; j < X; j++) {
                    __m512& a = acc[j][o];
                    a = _mm512_fmadd_ps(k0, a0[j], a);
                    a = _mm512_fmadd_ps(k1, a1[j], a);
                    a = _mm512_fmadd_ps(k2, a2[j], a);
                }
            }
        }
        for (int j = 0; j < X; j++) {
            const int n = std::min(outw - x - 16 * j, 16);
            const __mmask16 valid = static_cast<__mmask16>((1u << n) - 1);
            for (int o = 0; o < nout; o++)
                _mm512_mask_storeu_ps(out + o * out_step + x + 16 * j, valid,
                                      relu ? _mm512_max_ps(_mm512_setzero_ps(), acc[j][o]) : acc[j][o]);
        }
    }
}

template <int S>
static void conv3x3_row8_s(const float* const* rows, int inch, const float* w, const float* bias, bool relu, float* out,
                           size_t out_step, int nout, int outw) {
    // pairs of runs while both lie in the readable row, a last run alone
    const int pairs = outw / 32 * 32 + (outw % 32 > 16 ? 32 : 0);
    for (int g = 0; g * 8 < nout; g++) {
        const float* wg = w + static_cast<size_t>(g) * inch * 72;
        float* og = out + g * 8 * out_step;
        const int n = std::min(nout - g * 8, 8);
        conv3x3_runs<S, 2>(rows, inch, wg, bias + g * 8, relu, og, out_step, n, 0, pairs, outw);
        conv3x3_runs<S, 1>(rows, inch, wg, bias + g * 8, relu, og, out_step, n, pairs, outw, outw);
    }
}

static void conv3x3_row8(const float* const* rows, int inch, int stride, const float* w, const float* bias, bool relu,
                         float* out, size_t out_step, int nout, int outw) {
    if (stride == 1)
        conv3x3_row8_s<1>(rows, inch, w, bias, relu, out, out_step, nout, outw);
    else
        conv3x3_row8_s<2>(rows, inch, w, bias, relu, out, out_step, nout, outw);
}

}  // namespace avx512
#include "nn/target_end.h"

void pack_weights(const float* w, int M, int K, PackedWeights& out) {
    out.M = M;
    out.K = K;
    const int panels = (M + kGemmM - 1) / kGemmM;
    out.data.assign(static_cast<size_t>(panels) * kGemmM * K, 0.f);
    for (int p = 0; p < panels; p++) {
        float* dst = out.data.data() + static_cast<size_t>(p) * kGemmM * K;
        for (int r = 0; r < kGemmM && p * kGemmM + r < M; r++) {
            const float* src = w + static_cast<size_t>(p * kGemmM + r) * K;
            for (int k = 0; k < K; k++) dst[k * kGemmM + r] = src[k];
        }
    }
}

const Kernels& kernels() {
    static const Kernels chosen = [] {
        const InstructionSet level = instruction_set();
        if (level >= InstructionSet::avx2)
            return Kernels{level == InstructionSet::avx512 ? avx512::gemm_tile : avx2::gemm_tile,
                           level == InstructionSet::avx512 ? avx512::gemm_tile_wide : nullptr,
                           avx2::dw3x3,
                           avx2::dot,
                           avx2::dot4,
                           level == InstructionSet::avx512 ? avx512::conv3x3_row8 : avx2::conv3x3_row8,
                           avx2::exp_n,
                           avx2::sigmoid_n,
                           avx2::swish_n,
                           avx2::mish_n,
                           avx2::elu_n,
                           avx2::tanh_n,
                           avx2::hardswish_n};
        return Kernels{avx::gemm_tile,    nullptr,     avx::dw3x3,      avx::dot,     avx::dot4,
                       avx::conv3x3_row8, avx::exp_n,  avx::sigmoid_n,  avx::swish_n, avx::mish_n,
                       avx::elu_n,        avx::tanh_n, avx::hardswish_n};
    }();
    return chosen;
}

}  // namespace ncnn
