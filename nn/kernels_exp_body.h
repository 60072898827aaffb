// Internal: exp-based and gated activations over arrays, eight values per
// step.
// Included twice by kernels.cpp, once per instruction set, like
// kernels_body.h. Needs NN_KERNEL_FMADD(a, b, c) = a * b + c, and
// NN_KERNEL_FMADD_EXACT, the same without rounding the product, where the sum
// may cancel.

// The steps of e^x = 2^n e^r with n = round(x / ln2), |r| <= ln2 / 2.
static inline __m256 ln2_multiple(__m256 x) {
    return _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// x - n ln2, with ln2 in two parts so that n * ln2 is subtracted without
// rounding.
static inline __m256 ln2_remainder(__m256 x, __m256 n) {
    const __m256 r = NN_KERNEL_FMADD(n, _mm256_set1_ps(-0.693359375f), x);
    return NN_KERNEL_FMADD(n, _mm256_set1_ps(2.12194440e-4f), r);
}

// p(r) with e^r = 1 + r + r^2 p(r) for |r| <= ln2 / 2 (degree 7 in all).
static inline __m256 exp_poly(__m256 r) {
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = NN_KERNEL_FMADD(y, r, _mm256_set1_ps(1.3981999507e-3f));
    y = NN_KERNEL_FMADD(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = NN_KERNEL_FMADD(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = NN_KERNEL_FMADD(y, r, _mm256_set1_ps(1.6666665459e-1f));
    return NN_KERNEL_FMADD(y, r, _mm256_set1_ps(5.0000001201e-1f));
}

// 2^n for whole n in [-126, 127]: (n + 127) << 23 through a float product,
// which plain AVX can convert.
static inline __m256 pow2_8(__m256 n) {
    return _mm256_castsi256_ps(
        _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(n, _mm256_set1_ps(127.f)), _mm256_set1_ps(8388608.f))));
}

// e^x for eight values, 2^n written into the exponent bits. Past the float
// range the result is +inf above and 0 below, as std::exp rounds it; NaN
// stays NaN (every clamp keeps x as its second operand, which min/max return
// for NaN).
static inline __m256 exp8(__m256 x) {
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(88.72283935546875f), _CMP_GT_OQ);
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33654475f), _CMP_LT_OQ);
    const __m256 xc = _mm256_min_ps(_mm256_set1_ps(88.8f), _mm256_max_ps(_mm256_set1_ps(-87.5f), x));
    // 2^n must stay a normal number: just below the top the remainder grows
    // past ln2 / 2, where the polynomial is still close enough
    const __m256 n = _mm256_min_ps(_mm256_set1_ps(127.f), _mm256_max_ps(_mm256_set1_ps(-126.f), ln2_multiple(xc)));
    const __m256 r = ln2_remainder(xc, n);
    __m256 y = NN_KERNEL_FMADD(exp_poly(r), _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.f)));
    y = _mm256_mul_ps(y, pow2_8(n));
    y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), over);
    return _mm256_andnot_ps(under, y);
}

static inline __m256 sigmoid8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// x * f for a gated activation whose factor f is 0 at -inf: -inf is taken
// as the lowest float there, so that the product is its limit 0, not NaN
// (NaN stays NaN through the clamp)
static inline __m256 gate8(__m256 x, __m256 f) {
    return _mm256_mul_ps(_mm256_max_ps(_mm256_set1_ps(-3.40282347e38f), x), f);
}

// x * tanh(ln(1 + e^x)) = x * m / (m + 2) with m = e^x (e^x + 2); past x = 20
// the ratio is 1 in float, and e^2x would overflow into inf / inf
static inline __m256 mish8(__m256 x) {
    const __m256 e = exp8(_mm256_min_ps(_mm256_set1_ps(20.f), x));
    const __m256 m = _mm256_mul_ps(e, _mm256_add_ps(e, _mm256_set1_ps(2.f)));
    return gate8(x, _mm256_div_ps(m, _mm256_add_ps(m, _mm256_set1_ps(2.f))));
}

// e^t - 1 for 0 <= t <= 40 without the loss of subtracting 1 near zero:
// with t = n ln2 + r as in exp8, e^t - 1 = 2^n (r + r^2 p(r)) + (2^n - 1),
// whose second term is exact and is 0 below ln2 / 2.
static inline __m256 expm1_8(__m256 t) {
    const __m256 n = ln2_multiple(t);
    const __m256 r = ln2_remainder(t, n);
    const __m256 p2 = pow2_8(n);
    return NN_KERNEL_FMADD(p2, NN_KERNEL_FMADD(exp_poly(r), _mm256_mul_ps(r, r), r),
                           _mm256_sub_ps(p2, _mm256_set1_ps(1.f)));
}

// tanh |x| = m / (m + 2) with m = e^2|x| - 1, the sign of x put back (-0
// stays -0). Past |x| = 20 the ratio is 1 in float; NaN passes the clamp.
static inline __m256 tanh8(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.f);
    const __m256 ax = _mm256_andnot_ps(sign, x);
    const __m256 m = expm1_8(_mm256_min_ps(_mm256_set1_ps(40.f), _mm256_add_ps(ax, ax)));
    const __m256 t = _mm256_div_ps(m, _mm256_add_ps(m, _mm256_set1_ps(2.f)));
    return _mm256_or_ps(t, _mm256_and_ps(sign, x));
}

// Applies F to p[0..n), the tail through a staging vector so that every
// value goes through the same arithmetic.
template <typename F>
static inline void map8(float* p, size_t n, F f) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, f(_mm256_loadu_ps(p + i)));
    if (i < n) {
        alignas(32) float t[8] = {};
        std::memcpy(t, p + i, (n - i) * sizeof(float));
        _mm256_store_ps(t, f(_mm256_load_ps(t)));
        std::memcpy(p + i, t, (n - i) * sizeof(float));
    }
}

static inline void exp_n(float* p, size_t n) {
    map8(p, n, [](__m256 x) { return exp8(x); });
}

static inline void sigmoid_n(float* p, size_t n) {
    map8(p, n, [](__m256 x) { return sigmoid8(x); });
}

static inline void swish_n(float* p, size_t n) {
    map8(p, n, [](__m256 x) { return gate8(x, sigmoid8(x)); });
}

static inline void tanh_n(float* p, size_t n) {
    map8(p, n, [](__m256 x) { return tanh8(x); });
}

// x * clamp(alpha x + beta, 0, 1); the clamps pass NaN on. Near the lower
// knee alpha x + beta cancels, so its product is not rounded.
static inline void hardswish_n(float* p, size_t n, float alpha, float beta) {
    const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
    map8(p, n, [a, b](__m256 x) {
        const __m256 f = _mm256_max_ps(_mm256_setzero_ps(), NN_KERNEL_FMADD_EXACT(x, a, b));
        return gate8(x, _mm256_min_ps(_mm256_set1_ps(1.f), f));
    });
}

static inline void mish_n(float* p, size_t n) {
    map8(p, n, [](__m256 x) { return mish8(x); });
}

// alpha (e^x - 1) below zero, x elsewhere (NaN included)
static inline void elu_n(float* p, size_t n, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha);
    map8(p, n, [a](__m256 x) {
        const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256 e = _mm256_mul_ps(a, _mm256_sub_ps(exp8(x), _mm256_set1_ps(1.f)));
        return _mm256_blendv_ps(x, e, neg);
    });
}
