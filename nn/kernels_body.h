// Internal: kernel bodies, compiled once per instruction set by kernels.cpp
// (NN_KERNEL_FMADD(a, b, c) computes a * b + c).
static void gemm_tile(const float* a, const float* b, const size_t* brow, int K, const float* bias, float neg_slope,
                      float* c, size_t ldc) {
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
    const __m256 zero = _mm256_setzero_ps(), slope = _mm256_set1_ps(neg_slope);
    const bool relu = neg_slope == 0.f, leaky = neg_slope != 1.f && !relu;
    // as the ReLU layer: NaN stays NaN (the maximum and minimum return their
    // second operand where one is NaN), and without a slope -inf becomes 0
#define NN_KERNEL_STORE_ROW(r, lo, hi)                                                     \
    {                                                                                      \
        const __m256 bv = _mm256_broadcast_ss(bias + r);                                   \
        __m256 v0 = _mm256_add_ps(lo, bv);                                                 \
        __m256 v1 = _mm256_add_ps(hi, bv);                                                 \
        if (relu) {                                                                        \
            v0 = _mm256_max_ps(zero, v0);                                                  \
            v1 = _mm256_max_ps(zero, v1);                                                  \
        } else if (leaky) {                                                                \
            v0 = NN_KERNEL_FMADD(_mm256_min_ps(zero, v0), slope, _mm256_max_ps(zero, v0)); \
            v1 = NN_KERNEL_FMADD(_mm256_min_ps(zero, v1), slope, _mm256_max_ps(zero, v1)); \
        }                                                                                  \
        _mm256_storeu_ps(c + r * ldc, v0);                                                 \
        _mm256_storeu_ps(c + r * ldc + 8, v1);                                             \
    }
    NN_KERNEL_STORE_ROW(0, c00, c01)
    NN_KERNEL_STORE_ROW(1, c10, c11)
    NN_KERNEL_STORE_ROW(2, c20, c21)
    NN_KERNEL_STORE_ROW(3, c30, c31)
    NN_KERNEL_STORE_ROW(4, c40, c41)
    NN_KERNEL_STORE_ROW(5, c50, c51)
#undef NN_KERNEL_STORE_ROW
}

// Loads 8 values of r at stride 2: r[0], r[2], ..., r[14].
static inline __m256 load_even(const float* r) {
    const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + 8);
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}

// 8 outputs of a 3x3 depthwise window run over rows r0, r1, r2.
template <int S>
static inline __m256 dw3x3_run(const float* r0, const float* r1, const float* r2, const __m256* kv, __m256 acc) {
    const float* r[3] = {r0, r1, r2};
    for (int i = 0; i < 3; i++) {
        __m256 a0, a1, a2;
        if (S == 1) {
            a0 = _mm256_loadu_ps(r[i]), a1 = _mm256_loadu_ps(r[i] + 1), a2 = _mm256_loadu_ps(r[i] + 2);
        } else {
            const __m256 lo = _mm256_loadu_ps(r[i]), hi = _mm256_loadu_ps(r[i] + 8);
            const __m256 l = _mm256_permute2f128_ps(lo, hi, 0x20), u = _mm256_permute2f128_ps(lo, hi, 0x31);
            a0 = _mm256_shuffle_ps(l, u, _MM_SHUFFLE(2, 0, 2, 0));
            a1 = _mm256_shuffle_ps(l, u, _MM_SHUFFLE(3, 1, 3, 1));
            a2 = load_even(r[i] + 2);
        }
        acc = NN_KERNEL_FMADD(kv[i * 3], a0, acc);
        acc = NN_KERNEL_FMADD(kv[i * 3 + 1], a1, acc);
        acc = NN_KERNEL_FMADD(kv[i * 3 + 2], a2, acc);
    }
    return acc;
}

template <int S>
static void dw3x3_plane(const float* in, int w, int h, float* out, int outw, int outh, int pad_l, int pad_t,
                        const float* k, float bias, const float* pad_row) {
    __m256 kv[9];
    for (int i = 0; i < 9; i++) kv[i] = _mm256_broadcast_ss(k + i);
    const __m256 bv = _mm256_set1_ps(bias);
    // input columns a run of 8 outputs reads, from its first one
    constexpr int span = S == 1 ? 10 : 18;
    if (outw < 64) {
        // Narrow planes: edge runs would be most of each row, so each input
        // row is copied once with its columns padded and every run reads the
        // copies in place. A window spans three rows and moves by one or
        // two, so a ring of four copies holds every row still to be read; a
        // fifth holds pad values for the rows outside the plane. The ring
        // lives on the stack: its size does not grow with the plane.
        constexpr int kMaxPw = 56 * S + span;
        const int pw = (outw - 1) / 8 * 8 * S + span;
        float ring[5][kMaxPw];
        int held[4] = {-1, -1, -1, -1};
        for (int c = 0; c < pw; c++) ring[4][c] = pad_row[0];
        const int n = pad_l < pw ? (w < pw - pad_l ? w : pw - pad_l) : 0;
        const auto padded_row = [&](int iy) -> const float* {
            if (iy < 0 || iy >= h) return ring[4];
            float* d = ring[iy & 3];
            if (held[iy & 3] != iy) {
                held[iy & 3] = iy;
                for (int c = 0; c < pw; c++) d[c] = pad_row[0];
                if (n > 0) memcpy(d + pad_l, in + (size_t)iy * w, (size_t)n * sizeof(float));
            }
            return d;
        };
        for (int y = 0; y < outh; y++) {
            const float* r[3];
            for (int i = 0; i < 3; i++) r[i] = padded_row(y * S - pad_t + i);
            float* o = out + (size_t)y * outw;
            for (int x = 0; x < outw; x += 8) {
                const __m256 acc = dw3x3_run<S>(r[0] + x * S, r[1] + x * S, r[2] + x * S, kv, bv);
                if (x + 8 <= outw) {
                    _mm256_storeu_ps(o + x, acc);
                } else {
                    float tmp[8];
                    _mm256_storeu_ps(tmp, acc);
                    for (int j = 0; x + j < outw; j++) o[x + j] = tmp[j];
                }
            }
        }
        return;
    }
    // runs from x_lo (inclusive) to x_hi (exclusive) read inside the row
    const int x_lo = (pad_l + S - 1) / S;
    int x_hi = x_lo;
    while (x_hi + 8 <= outw && x_hi * S - pad_l + span <= w) x_hi += 8;
    for (int y = 0; y < outh; y++) {
        const float* r[3];
        for (int i = 0; i < 3; i++) {
            const int iy = y * S - pad_t + i;
            r[i] = iy >= 0 && iy < h ? in + (size_t)iy * w : pad_row;
        }
        float* o = out + (size_t)y * outw;
        for (int x = x_lo; x < x_hi; x += 8) {
            const int ix = x * S - pad_l;
            _mm256_storeu_ps(o + x, dw3x3_run<S>(r[0] + ix, r[1] + ix, r[2] + ix, kv, bv));
        }
        // the runs at either end read a copy of their columns, pad values
        // outside the row
        for (int x = 0; x < outw; x += 8) {
            if (x >= x_lo && x < x_hi) x = x_hi;
            if (x >= outw) break;
            const int n = outw - x < 8 ? outw - x : 8;
            const int ix = x * S - pad_l;
            const int c0 = ix < 0 ? 0 : ix, c1 = ix + span < w ? ix + span : w;
            float edge[3][24];
            for (int i = 0; i < 3; i++) {
                for (int j = 0; j < span; j++) edge[i][j] = pad_row[0];
                if (c1 > c0) memcpy(edge[i] + (c0 - ix), r[i] + c0, (size_t)(c1 - c0) * sizeof(float));
            }
            float tmp[8];
            _mm256_storeu_ps(tmp, dw3x3_run<S>(edge[0], edge[1], edge[2], kv, bv));
            for (int j = 0; j < n; j++) o[x + j] = tmp[j];
        }
    }
}

static void dw3x3(const float* in, int w, int h, float* out, int outw, int outh, int stride, int pad_l, int pad_t,
                  const float* k, float bias, const float* pad_row) {
    if (stride == 1)
        dw3x3_plane<1>(in, w, h, out, outw, outh, pad_l, pad_t, k, bias, pad_row);
    else
        dw3x3_plane<2>(in, w, h, out, outw, outh, pad_l, pad_t, k, bias, pad_row);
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

// Four dot products of n values with one b: out[r] = a[r * stride ..] . b.
// Each value of b is loaded once for the four rows, whose sums build in
// eight chains.
static void dot4(const float* a, size_t stride, const float* b, size_t n, float* out) {
    __m256 s[8];
    for (int r = 0; r < 8; r++) s[r] = _mm256_setzero_ps();
    const float* row[4] = {a, a + stride, a + 2 * stride, a + 3 * stride};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
        for (int r = 0; r < 4; r++) {
            s[r] = NN_KERNEL_FMADD(_mm256_loadu_ps(row[r] + i), b0, s[r]);
            s[r + 4] = NN_KERNEL_FMADD(_mm256_loadu_ps(row[r] + i + 8), b1, s[r + 4]);
        }
    }
    for (int r = 0; r < 4; r++) {
        float lanes[8];
        _mm256_storeu_ps(lanes, _mm256_add_ps(s[r], s[r + 4]));
        float v = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
        for (size_t j = i; j < n; j++) v += row[r][j] * b[j];
        out[r] = v;
    }
}
