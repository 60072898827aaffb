// Internal: kernel bodies, compiled once per instruction set by kernels.cpp
// (NN_KERNEL_FMADD(a, b, c) computes a * b + c).
static void gemm_tile(const float* a, const float* b, const size_t* brow, int K, const float* bias, bool relu, float* c,
                      size_t ldc) {
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
    __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
    __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
    __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
    __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
    __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
    for (int k = 0; k < K; k++, a += 6) {
        const float* bk = b + brow[k];
        const __m256 b0 = _mm256_loadu_ps(bk);
        const __m256 b1 = _mm256_loadu_ps(bk + 8);
        __m256 av = _mm256_broadcast_ss(a + 0);
        c00 = NN_KERNEL_FMADD(av, b0, c00);
        c01 = NN_KERNEL_FMADD(av, b1, c01);
        av = _mm256_broadcast_ss(a + 1);
        c10 = NN_KERNEL_FMADD(av, b0, c10);
        c11 = NN_KERNEL_FMADD(av, b1, c11);
        av = _mm256_broadcast_ss(a + 2);
        c20 = NN_KERNEL_FMADD(av, b0, c20);
        c21 = NN_KERNEL_FMADD(av, b1, c21);
        av = _mm256_broadcast_ss(a + 3);
        c30 = NN_KERNEL_FMADD(av, b0, c30);
        c31 = NN_KERNEL_FMADD(av, b1, c31);
        av = _mm256_broadcast_ss(a + 4);
        c40 = NN_KERNEL_FMADD(av, b0, c40);
        c41 = NN_KERNEL_FMADD(av, b1, c41);
        av = _mm256_broadcast_ss(a + 5);
        c50 = NN_KERNEL_FMADD(av, b0, c50);
        c51 = NN_KERNEL_FMADD(av, b1, c51);
    }
    const __m256 zero = _mm256_setzero_ps();
#define NN_KERNEL_STORE_ROW(r, lo, hi)                   \
    {                                                    \
        const __m256 bv = _mm256_broadcast_ss(bias + r); \
        __m256 v0 = _mm256_add_ps(lo, bv);               \
        __m256 v1 = _mm256_add_ps(hi, bv);               \
        if (relu) {                                      \
            v0 = _mm256_max_ps(v0, zero);                \
            v1 = _mm256_max_ps(v1, zero);                \
        }                                                \
        _mm256_storeu_ps(c + r * ldc, v0);               \
        _mm256_storeu_ps(c + r * ldc + 8, v1);           \
    }
    NN_KERNEL_STORE_ROW(0, c00, c01)
    NN_KERNEL_STORE_ROW(1, c10, c11)
    NN_KERNEL_STORE_ROW(2, c20, c21)
    NN_KERNEL_STORE_ROW(3, c30, c31)
    NN_KERNEL_STORE_ROW(4, c40, c41)
    NN_KERNEL_STORE_ROW(5, c50, c51)
#undef NN_KERNEL_STORE_ROW
}

static void dw3x3_s1(const float* in, int in_w, float* out, int outw, int outh, const float* k, float bias) {
    for (int y = 0; y < outh; y++) {
        const float* r0 = in + (size_t)y * in_w;
        const float* r1 = r0 + in_w;
        const float* r2 = r1 + in_w;
        float* o = out + (size_t)y * outw;
        for (int x = 0; x < outw; x++)
            o[x] = bias + k[0] * r0[x] + k[1] * r0[x + 1] + k[2] * r0[x + 2] + k[3] * r1[x] + k[4] * r1[x + 1] +
                   k[5] * r1[x + 2] + k[6] * r2[x] + k[7] * r2[x + 1] + k[8] * r2[x + 2];
    }
}

static void dw3x3_s2(const float* even, const float* odd, int half_w, float* out, int outw, int outh, const float* k,
                     float bias) {
    for (int y = 0; y < outh; y++) {
        const size_t r = (size_t)(2 * y) * half_w;
        const float *e0 = even + r, *e1 = e0 + half_w, *e2 = e1 + half_w;
        const float *o0 = odd + r, *o1 = o0 + half_w, *o2 = o1 + half_w;
        float* o = out + (size_t)y * outw;
        for (int x = 0; x < outw; x++)
            o[x] = bias + k[0] * e0[x] + k[1] * o0[x] + k[2] * e0[x + 1] + k[3] * e1[x] + k[4] * o1[x] +
                   k[5] * e1[x + 1] + k[6] * e2[x] + k[7] * o2[x] + k[8] * e2[x + 1];
    }
}

static float dot(const float* a, const float* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = NN_KERNEL_FMADD(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = NN_KERNEL_FMADD(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(s0, s1));
    float s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
    for (; i < n; i++) s += a[i] * b[i];
    return s;
}
