// Internal: the direct 3x3 convolution over few input channels, compiled
// once per instruction set by kernels.cpp after kernels_body.h
// (NN_KERNEL_FMADD(a, b, c) computes a * b + c).

template <int S>
static void conv3x3_row8_s(const float* const* rows, int inch, const float* w, const float* bias, bool relu, float* out,
                           size_t out_step, int nout, int outw) {
    const __m256 zero = _mm256_setzero_ps();
    // Each pass makes 8 outputs of each channel; a last short pass still computes all 8 lanes and
    // stores only its first n.
    for (int x = 0; x < outw; x += 8) {
        __m256 acc[8];
        // Accumulators start at the biases, so all 8 biases are read even when nout is below 8.
        for (int o = 0; o < 8; o++) acc[o] = _mm256_broadcast_ss(bias + o);
        const float* wk = w;
        // Row r is input channel r / 3 and kernel row r % 3; each row takes 24 weights, kx first
        // and then the 8 channels, as in w[(c * 9 + ky * 3 + kx) * 8 + o].
        for (int r = 0; r < inch * 3; r++, wk += 24) {
            const float* p = rows[r] + x * S;
            __m256 a0, a1, a2;
            if (S == 1) {
                a0 = _mm256_loadu_ps(p), a1 = _mm256_loadu_ps(p + 1), a2 = _mm256_loadu_ps(p + 2);
            } else {
                const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
                // The permutes put the low halves of both loads in l and the high halves in u, so
                // the in-lane shuffles give a0 = p[0], p[2] .. p[14] and a1 = p[1], p[3] .. p[15];
                // output x + i reads p[2i], p[2i+1] and p[2i+2].
                const __m256 l = _mm256_permute2f128_ps(lo, hi, 0x20), u = _mm256_permute2f128_ps(lo, hi, 0x31);
                a0 = _mm256_shuffle_ps(l, u, _MM_SHUFFLE(2, 0, 2, 0));
                a1 = _mm256_shuffle_ps(l, u, _MM_SHUFFLE(3, 1, 3, 1));
                a2 = load_even(p + 2);
            }
            for (int o = 0; o < 8; o++) {
                acc[o] = NN_KERNEL_FMADD(_mm256_broadcast_ss(wk + o), a0, acc[o]);
                acc[o] = NN_KERNEL_FMADD(_mm256_broadcast_ss(wk + 8 + o), a1, acc[o]);
                acc[o] = NN_KERNEL_FMADD(_mm256_broadcast_ss(wk + 16 + o), a2, acc[o]);
            }
        }
        // With outw = 20, the pass at x = 16 stores n = 4.
        const int n = outw - x < 8 ? outw - x : 8;
        for (int o = 0; o < nout; o++) {
            // NaN stays NaN, as in the ReLU layer
            const __m256 a = relu ? _mm256_max_ps(zero, acc[o]) : acc[o];
            float* d = out + o * out_step + x;
            if (n == 8) {
                _mm256_storeu_ps(d, a);
            } else {
                // The short pass goes through a copy, so nothing past d[n - 1] is written.
                float tmp[8];
                _mm256_storeu_ps(tmp, a);
                for (int j = 0; j < n; j++) d[j] = tmp[j];
            }
        }
    }
}

static void conv3x3_row8(const float* const* rows, int inch, int stride, const float* w, const float* bias, bool relu,
                         float* out, size_t out_step, int nout, int outw) {
    if (nout > 8) {
        // the second group of 8: the next weights and biases
        conv3x3_row8(rows, inch, stride, w, bias, relu, out, out_step, 8, outw);
        // A group's weights span inch * 3 rows of 24 each, hence the offset of inch * 72.
        conv3x3_row8(rows, inch, stride, w + static_cast<size_t>(inch) * 72, bias + 8, relu, out + 8 * out_step,
                     out_step, nout - 8, outw);
        return;
    }
    if (stride == 1)
        conv3x3_row8_s<1>(rows, inch, w, bias, relu, out, out_step, nout, outw);
    else
        conv3x3_row8_s<2>(rows, inch, w, bias, relu, out, out_step, nout, outw);
}
