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
    // for a whole tile, its negative values then times neg_slope (1: no
    // activation, 0: ReLU, else leaky ReLU), NaN and -inf as the ReLU layer
    // has them
    void (*gemm_tile)(const float* a, const float* b, const size_t* brow, int K, const float* bias, float neg_slope,
                      float* c, size_t ldc);
    // The same for a tile twice as wide, b's rows of 2 * kGemmN columns
    // packed one after another (b + k * 2 * kGemmN); null where the
    // processor gains nothing over two calls of gemm_tile.
    void (*gemm_tile_wide)(const float* a, const float* b, int K, const float* bias, float neg_slope, float* c,
                           size_t ldc);
    // 3x3 depthwise over one unpadded plane, stride 1 or 2:
    // out[y][x] = bias + sum k[i*3+j] * in[y*stride-pad_t+i][x*stride-pad_l+j],
    // reading pad_row[0] outside the plane. pad_row holds w copies of it.
    void (*dw3x3)(const float* in, int w, int h, float* out, int outw, int outh, int stride, int pad_l, int pad_t,
                  const float* k, float bias, const float* pad_row);
    // dot product of n values
    float (*dot)(const float* a, const float* b, size_t n);
    // four of them over one b: out[r] = dot(a + r * stride, b, n)
    void (*dot4)(const float* a, size_t stride, const float* b, size_t n, float* out);
    // One output row of a 3x3 convolution with stride 1 or 2 over `inch`
    // input channels, for 8 output channels (the first `nout` of them are
    // stored, `out_step` floats apart):
    //   out[o][x] = bias[o] + sum w[(c * 9 + ky * 3 + kx) * 8 + o] * rows[c * 3 + ky][x * stride + kx]
    // With nout above 8 (up to 16), outputs 8.. are the next group's: its
    // weights from w + inch * 72 and its biases from bias + 8.
    // rows[c * 3 + ky] is a padded input row, readable up to
    // stride * (outw rounded up to 16) + 2 values. `relu`: as the ReLU layer.
    void (*conv3x3_row8)(const float* const* rows, int inch, int stride, const float* w, const float* bias, bool relu,
                         float* out, size_t out_step, int nout, int outw);
    // In place over n values: e^x, 1 / (1 + e^-x), x / (1 + e^-x),
    // x tanh(ln(1 + e^x)), and alpha (e^x - 1) for x < 0 (x elsewhere).
    void (*exp)(float* p, size_t n);
    void (*sigmoid)(float* p, size_t n);
    void (*swish)(float* p, size_t n);
    void (*mish)(float* p, size_t n);
    void (*elu)(float* p, size_t n, float alpha);
    // In place over n values: tanh x, and x clamp(alpha x + beta, 0, 1)
    // (0 where the clamp is, -inf included).
    void (*tanh)(float* p, size_t n);
    void (*hardswish)(float* p, size_t n, float alpha, float beta);
};

// The kernels for this CPU (chosen once).
const Kernels& kernels();

}  // namespace ncnn
