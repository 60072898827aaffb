// Internal: compute kernels with a run-time choice between AVX2/FMA and
// plain AVX code.
#pragma once

#include <cstddef>
#include <vector>

namespace ncnn {

// Tile of the matrix product: kGemmM rows of weights by kGemmN columns.
constexpr int kGemmM = 6;
constexpr int kGemmN = 16;

// Weights (M x K, row-major) rearranged into panels of kGemmM rows; panel p
// holds, for k = 0..K-1, rows p*kGemmM .. p*kGemmM+5 (zero past M).
struct PackedWeights {
    std::vector<float> data;
    int M = 0;
    int K = 0;
    const float* panel(int p) const { return data.data() + static_cast<size_t>(p) * kGemmM * K; }
    int panels() const { return (M + kGemmM - 1) / kGemmM; }
};

void pack_weights(const float* w, int M, int K, PackedWeights& out);

struct Kernels {
    // c[r * ldc + j] = bias[r] + sum_k a[k * kGemmM + r] * b[brow[k] + j]
    // for a whole tile, then max(0, .) when relu is set
    void (*gemm_tile)(const float* a, const float* b, const size_t* brow, int K, const float* bias, bool relu, float* c,
                      size_t ldc);
    // 3x3 depthwise, stride 1, over a padded plane of width in_w:
    // out[y][x] = bias + sum k[ky*3+kx] * in[y+ky][x+kx]
    void (*dw3x3_s1)(const float* in, int in_w, float* out, int outw, int outh, const float* k, float bias);
    // 3x3 depthwise, stride 2, over the even and odd columns of a padded
    // plane (rows of half_w values each).
    void (*dw3x3_s2)(const float* even, const float* odd, int half_w, float* out, int outw, int outh, const float* k,
                     float bias);
    // dot product of n values
    float (*dot)(const float* a, const float* b, size_t n);
};

// The kernels for this CPU (chosen once).
const Kernels& kernels();

}  // namespace ncnn
