#include "nn/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ncnn {

namespace avx {
#define NN_KERNEL_FMADD(a, b, c) _mm256_add_ps(_mm256_mul_ps(a, b), c)
#include "nn/kernels_body.h"
#include "nn/kernels_direct_body.h"
#include "nn/kernels_exp_body.h"
#undef NN_KERNEL_FMADD
}  // namespace avx

// clang (the fuzzing build) spells the per-function target differently.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=fast")
#endif
namespace avx2 {
#define NN_KERNEL_FMADD(a, b, c) _mm256_fmadd_ps(a, b, c)
#include "nn/kernels_body.h"
#include "nn/kernels_direct_body.h"
#include "nn/kernels_exp_body.h"
#undef NN_KERNEL_FMADD
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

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
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return Kernels{avx2::gemm_tile, avx2::dw3x3,   avx2::dot,    avx2::conv3x3_row8, avx2::exp_n,
                           avx2::sigmoid_n, avx2::swish_n, avx2::mish_n, avx2::elu_n};
        return Kernels{avx::gemm_tile, avx::dw3x3,   avx::dot,    avx::conv3x3_row8, avx::exp_n,
                       avx::sigmoid_n, avx::swish_n, avx::mish_n, avx::elu_n};
    }();
    return chosen;
}

}  // namespace ncnn
