// Internal: bodies of the kernels on channel-packed blobs (8 channels side
// by side per pixel), compiled once per instruction set by
// convolution_packed.cpp (NN_KERNEL_FMADD(a, b, c) computes a * b + c).

// NR pixels by NP packs (the remainder of a run of tiles).
template <int NR, int NP>
static inline void packed_tile(const PackedRun& run, const float* a, const float* w, const float* bias,
                               const Clamp& clamp, float* out, size_t out_step) {
    // Each accumulator holds pixel r's eight outputs of pack p and starts at the bias, so the bias
    // is added once with no separate pass; for example, NR = 3 and NP = 2 gives six accumulators.
    __m256 acc[NR][NP];
    for (int p = 0; p < NP; p++) {
        const __m256 b = _mm256_loadu_ps(bias + p * 8);
        for (int r = 0; r < NR; r++) acc[r][p] = b;
    }
    // The loop order kp, t, l follows the weight order k = (kp * ntaps + t) * lanes + l, so w only
    // moves forward by NP * 8 floats per step and is never indexed by k.
    for (int kp = 0; kp < run.in_packs; kp++)
        for (int t = 0; t < run.ntaps; t++) {
            // at is pixel 0 of tap t in input group kp; pixel r lies r * ps floats on and lane l
            // one float further per lane.
            const float* at = a + kp * run.in_step + run.taps[t];
            for (int l = 0; l < run.lanes; l++, w += NP * 8) {
                __m256 wv[NP];
                for (int p = 0; p < NP; p++) wv[p] = _mm256_loadu_ps(w + p * 8);
                for (int r = 0; r < NR; r++) {
                    // One input value is broadcast to all eight lanes, so each FMA adds that input
                    // times its weights to eight output channels of one pack at once.
                    const __m256 av = _mm256_broadcast_ss(at + r * run.ps + l);
                    for (int p = 0; p < NP; p++) acc[r][p] = NN_KERNEL_FMADD(av, wv[p], acc[r][p]);
                }
            }
        }
    // The clamp comes only after every sum; with no activation the bounds are minus and plus
    // infinity and the sums are stored as they are.
    const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
    // Within a pack the pixels are 8 floats apart; the next output pack starts out_step floats on.
    for (int p = 0; p < NP; p++)
        for (int r = 0; r < NR; r++)
            _mm256_storeu_ps(out + p * out_step + r * 8, clamp_ps(acc[r][p], lo, hi, clamp.nan_low));
}

// The main tiles, with every accumulator named so that they all stay in
// registers: 6 pixels by 2 packs, and 12 pixels by 1 pack.
static inline void packed_tile6x2(const PackedRun& run, const float* a, const float* w, const float* bias,
                                  const Clamp& clamp, float* out, size_t out_step) {
    // Twelve accumulators, the two weight vectors and one broadcast value are live in the inner
    // loop, which is 15 vectors at once.
    const __m256 b0 = _mm256_loadu_ps(bias), b1 = _mm256_loadu_ps(bias + 8);
    __m256 c00 = b0, c01 = b1, c10 = b0, c11 = b1, c20 = b0, c21 = b1;
    __m256 c30 = b0, c31 = b1, c40 = b0, c41 = b1, c50 = b0, c51 = b1;
    const int ps = run.ps;
    for (int kp = 0; kp < run.in_packs; kp++)
        for (int t = 0; t < run.ntaps; t++) {
            const float* at = a + kp * run.in_step + run.taps[t];
            // Each lane's weights are 16 floats: pack 0's eight outputs, then pack 1's; at++ moves
            // to the next lane of the same pixel.
            for (int l = 0; l < run.lanes; l++, w += 16, at++) {
                const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
                // Each broadcast input value feeds both packs, and each pair of weight loads
                // serves all six pixels.
                __m256 av = _mm256_broadcast_ss(at);
                c00 = NN_KERNEL_FMADD(av, w0, c00);
                c01 = NN_KERNEL_FMADD(av, w1, c01);
                av = _mm256_broadcast_ss(at + ps);
                c10 = NN_KERNEL_FMADD(av, w0, c10);
                c11 = NN_KERNEL_FMADD(av, w1, c11);
                av = _mm256_broadcast_ss(at + 2 * ps);
                c20 = NN_KERNEL_FMADD(av, w0, c20);
                c21 = NN_KERNEL_FMADD(av, w1, c21);
                av = _mm256_broadcast_ss(at + 3 * ps);
                c30 = NN_KERNEL_FMADD(av, w0, c30);
                c31 = NN_KERNEL_FMADD(av, w1, c31);
                av = _mm256_broadcast_ss(at + 4 * ps);
                c40 = NN_KERNEL_FMADD(av, w0, c40);
                c41 = NN_KERNEL_FMADD(av, w1, c41);
                av = _mm256_broadcast_ss(at + 5 * ps);
                c50 = NN_KERNEL_FMADD(av, w0, c50);
                c51 = NN_KERNEL_FMADD(av, w1, c51);
            }
        }
    const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
    const bool nan_low = clamp.nan_low;
// The macro stays defined until the end of packed_tile12x1 and reads the locals lo, hi and
// nan_low, so both tiles must declare them under these names.
#define NN_PACKED_STORE(p, v) _mm256_storeu_ps(p, clamp_ps(v, lo, hi, nan_low))
    NN_PACKED_STORE(out, c00);
    NN_PACKED_STORE(out + 8, c10);
    NN_PACKED_STORE(out + 16, c20);
    NN_PACKED_STORE(out + 24, c30);
    NN_PACKED_STORE(out + 32, c40);
    NN_PACKED_STORE(out + 40, c50);
    // The second pack's six pixels start out_step floats after the first pack's.
    out += out_step;
    NN_PACKED_STORE(out, c01);
    NN_PACKED_STORE(out + 8, c11);
    NN_PACKED_STORE(out + 16, c21);
    NN_PACKED_STORE(out + 24, c31);
    NN_PACKED_STORE(out + 32, c41);
    NN_PACKED_STORE(out + 40, c51);
}

// A single output pack needs no out_step, and pixel i goes to out + 8 * i; this gives twelve
// accumulators and one weight vector per lane.
static inline void packed_tile12x1(const PackedRun& run, const float* a, const float* w, const float* bias,
                                   const Clamp& clamp, float* out) {
    const __m256 b0 = _mm256_loadu_ps(bias);
    __m256 c0 = b0, c1 = b0, c2 = b0, c3 = b0, c4 = b0, c5 = b0, c6 = b0, c7 = b0, c8 = b0, c9 = b0, c10 = b0, c11 = b0;
    const int ps = run.ps;
    for (int kp = 0; kp < run.in_packs; kp++)
        for (int t = 0; t < run.ntaps; t++) {
            const float* at = a + kp * run.in_step + run.taps[t];
            // One pack of weights per lane, so w advances by 8 floats.
            for (int l = 0; l < run.lanes; l++, w += 8, at++) {
                const __m256 w0 = _mm256_loadu_ps(w);
                c0 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at), w0, c0);
                c1 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + ps), w0, c1);
                c2 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 2 * ps), w0, c2);
                c3 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 3 * ps), w0, c3);
                c4 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 4 * ps), w0, c4);
                c5 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 5 * ps), w0, c5);
                c6 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 6 * ps), w0, c6);
                c7 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 7 * ps), w0, c7);
                c8 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 8 * ps), w0, c8);
                c9 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 9 * ps), w0, c9);
                c10 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 10 * ps), w0, c10);
                c11 = NN_KERNEL_FMADD(_mm256_broadcast_ss(at + 11 * ps), w0, c11);
            }
        }
    const __m256 lo = _mm256_set1_ps(clamp.lo), hi = _mm256_set1_ps(clamp.hi);
    const bool nan_low = clamp.nan_low;
    NN_PACKED_STORE(out, c0);
    NN_PACKED_STORE(out + 8, c1);
    NN_PACKED_STORE(out + 16, c2);
    NN_PACKED_STORE(out + 24, c3);
    NN_PACKED_STORE(out + 32, c4);
    NN_PACKED_STORE(out + 40, c5);
    NN_PACKED_STORE(out + 48, c6);
    NN_PACKED_STORE(out + 56, c7);
    NN_PACKED_STORE(out + 64, c8);
    NN_PACKED_STORE(out + 72, c9);
    NN_PACKED_STORE(out + 80, c10);
    NN_PACKED_STORE(out + 88, c11);
#undef NN_PACKED_STORE
}

// The last n < NR pixels of a run in one tile of n pixels.
template <int NR, int NP>
static inline void packed_tail(const PackedRun& run, int n, const float* a, const float* w, const float* bias,
                               const Clamp& clamp, float* out, size_t out_step) {
    // The template recurses down from NR until n == NR - 1 and then runs one tile of that width.
    // For example, NR = 6 and n = 4 go 6 → 5, where n == 4, so packed_tile<4, NP> runs. With n = 0
    // the recursion reaches NR = 1 and writes nothing.
    if constexpr (NR > 1) {
        if (n == NR - 1)
            packed_tile<NR - 1, NP>(run, a, w, bias, clamp, out, out_step);
        else
            packed_tail<NR - 1, NP>(run, n, a, w, bias, clamp, out, out_step);
    }
}

// The full tiles come first, then the rest in one narrower tile. For example, with NP = 2 and n =
// 20, tiles start at x = 0, 6 and 12, and the last 2 pixels go to packed_tile<2, 2>. With NP = 1
// and n = 20 there is one 12-pixel tile, then packed_tile<8, 1>.
template <int NP>
static void packed_run(const PackedRun& run, int n, const float* w, const float* bias, const Clamp& clamp, float* out,
                       size_t out_step) {
    int x = 0;
    // NP is a template constant, so each instantiation keeps only one of these loops. The input
    // moves x * ps floats per x, and the output moves x * 8 because its pixels are packed
    // contiguously.
    if (NP == 2)
        for (; x + 6 <= n; x += 6) packed_tile6x2(run, run.a + x * run.ps, w, bias, clamp, out + x * 8, out_step);
    else
        for (; x + 12 <= n; x += 12) packed_tile12x1(run, run.a + x * run.ps, w, bias, clamp, out + x * 8);
    // the last few pixels in one tile, which reads the weights once for all
    packed_tail<NP == 2 ? 6 : 12, NP>(run, n - x, run.a + x * run.ps, w, bias, clamp, out + x * 8, out_step);
}

// n pixels of a run into one or two output packs (np), `out_step` floats
// apart, clamped to `clamp`.
static void conv_pack8_run(const PackedRun& run, int n, const float* w, const float* bias, int np, const Clamp& clamp,
                           float* out, size_t out_step) {
    // Any np other than 2 computes exactly one output pack.
    if (np == 2)
        packed_run<2>(run, n, w, bias, clamp, out, out_step);
    else
        packed_run<1>(run, n, w, bias, clamp, out, out_step);
}

// Output rows [y0, y1) of one pack of a depthwise convolution on packed
// planes: kernel kw x kh with dilation, stride and padding, `k` holding 8
// lanes per tap, pad_value read outside the plane.
static void dw_pack8(const float* in, int w, int h, const float* k, const float* bias, int kw, int kh, int dw, int dh,
                     int sw, int sh, int pad_l, int pad_t, float pad_value, float* out, int outw, int y0, int y1) {
    // The outputs are the bias plus the weighted sums, stored without any clamp or activation.
    // Only rows y0 to y1 - 1 are written.
    const __m256 bv = _mm256_loadu_ps(bias);
    const __m256 pv = _mm256_set1_ps(pad_value);
    // outputs whose whole window lies inside the plane: [x_lo, x_hi)
    int x_lo = (pad_l + sw - 1) / sw;
    // x_hi is one past the largest x whose last tap, x * sw - pad_l + dw * (kw - 1), is at most w
    // - 1. For example, w = 10, pad_l = 1, kw = 3, dw = 1 and sw = 1 give 9, and x = 8 reads
    // columns 7 to 9.
    int x_hi = (w + pad_l - dw * (kw - 1) - 1) / sw + 1;
    // Integer division truncates toward zero, so a negative numerator would give x_hi = 1 instead
    // of no interior columns.
    if (w + pad_l - dw * (kw - 1) - 1 < 0) x_hi = 0;
    if (x_hi > outw) x_hi = outw;
    // Clamping keeps the left, interior and right ranges from overlapping; on narrow planes the
    // interior range is empty and every column goes through edge.
    if (x_lo > x_hi) x_lo = x_hi;
    // A dense 3x3 kernel keeps its nine weight vectors in k9 for the whole call.
    const bool k3 = kw == 3 && kh == 3 && dw == 1 && dh == 1;
    __m256 k9[9];
    if (k3)
        for (int i = 0; i < 9; i++) k9[i] = _mm256_loadu_ps(k + i * 8);
    for (int y = y0; y < y1; y++) {
        float* o = out + (size_t)y * outw * 8;
        const int iy0 = y * sh - pad_t;
        // If any kernel row falls outside the plane, the whole output row takes the checked path.
        // For example, kh = 3, dh = 1, pad_t = 1 and sh = 1 give iy0 = -1 at y = 0.
        const bool rows_inside = iy0 >= 0 && iy0 + dh * (kh - 1) < h;
        // the window at (y, x), each tap checked against the plane
        const auto edge = [&](int x) {
            __m256 acc = bv;
            const int ix0 = x * sw - pad_l;
            for (int ky = 0; ky < kh; ky++) {
                const int iy = iy0 + ky * dh;
                for (int kx = 0; kx < kw; kx++) {
                    const int ix = ix0 + kx * dw;
                    const __m256 kv = _mm256_loadu_ps(k + (ky * kw + kx) * 8);
                    const __m256 v =
                        iy >= 0 && iy < h && ix >= 0 && ix < w ? _mm256_loadu_ps(in + ((size_t)iy * w + ix) * 8) : pv;
                    acc = NN_KERNEL_FMADD(kv, v, acc);
                }
            }
            _mm256_storeu_ps(o + x * 8, acc);
        };
        if (!rows_inside) {
            for (int x = 0; x < outw; x++) edge(x);
            continue;
        }
        for (int x = 0; x < x_lo; x++) edge(x);
        if (k3) {
            // With dh == 1, the window's rows are three consecutive input rows, each w * 8 floats
            // long.
            const float* r0 = in + (size_t)iy0 * w * 8;
            const float* r1 = r0 + (size_t)w * 8;
            const float* r2 = r1 + (size_t)w * 8;
            int x = x_lo;
            if (sw == 1) {
                // two outputs share two of their three columns
                for (; x + 2 <= x_hi; x += 2) {
                    // With sw == 1, the window's first input column is x - pad_l.
                    const int c = (x - pad_l) * 8;
                    __m256 a0 = bv, a1 = bv;
                    const float* r[3] = {r0, r1, r2};
                    for (int i = 0; i < 3; i++) {
                        const __m256 v0 = _mm256_loadu_ps(r[i] + c), v1 = _mm256_loadu_ps(r[i] + c + 8),
                                     v2 = _mm256_loadu_ps(r[i] + c + 16), v3 = _mm256_loadu_ps(r[i] + c + 24);
                        a0 = NN_KERNEL_FMADD(k9[i * 3], v0, a0);
                        a1 = NN_KERNEL_FMADD(k9[i * 3], v1, a1);
                        a0 = NN_KERNEL_FMADD(k9[i * 3 + 1], v1, a0);
                        a1 = NN_KERNEL_FMADD(k9[i * 3 + 1], v2, a1);
                        a0 = NN_KERNEL_FMADD(k9[i * 3 + 2], v2, a0);
                        a1 = NN_KERNEL_FMADD(k9[i * 3 + 2], v3, a1);
                    }
                    _mm256_storeu_ps(o + x * 8, a0);
                    _mm256_storeu_ps(o + x * 8 + 8, a1);
                }
            }
            // These are the odd last column when sw == 1, or every interior column for other
            // strides, whose window starts at x * sw - pad_l.
            for (; x < x_hi; x++) {
                const int c = (x * sw - pad_l) * 8;
                __m256 acc = bv;
                acc = NN_KERNEL_FMADD(k9[0], _mm256_loadu_ps(r0 + c), acc);
                acc = NN_KERNEL_FMADD(k9[1], _mm256_loadu_ps(r0 + c + 8), acc);
                acc = NN_KERNEL_FMADD(k9[2], _mm256_loadu_ps(r0 + c + 16), acc);
                acc = NN_KERNEL_FMADD(k9[3], _mm256_loadu_ps(r1 + c), acc);
                acc = NN_KERNEL_FMADD(k9[4], _mm256_loadu_ps(r1 + c + 8), acc);
                acc = NN_KERNEL_FMADD(k9[5], _mm256_loadu_ps(r1 + c + 16), acc);
                acc = NN_KERNEL_FMADD(k9[6], _mm256_loadu_ps(r2 + c), acc);
                acc = NN_KERNEL_FMADD(k9[7], _mm256_loadu_ps(r2 + c + 8), acc);
                acc = NN_KERNEL_FMADD(k9[8], _mm256_loadu_ps(r2 + c + 16), acc);
                _mm256_storeu_ps(o + x * 8, acc);
            }
        } else {
            // Kernel row ky lies ky * dh input rows below base, and tap kx lies kx * dw pixels to
            // the right.
            for (int x = x_lo; x < x_hi; x++) {
                __m256 acc = bv;
                const float* base = in + ((size_t)iy0 * w + (x * sw - pad_l)) * 8;
                for (int ky = 0; ky < kh; ky++) {
                    const float* row = base + (size_t)ky * dh * w * 8;
                    for (int kx = 0; kx < kw; kx++)
                        acc = NN_KERNEL_FMADD(_mm256_loadu_ps(k + (ky * kw + kx) * 8),
                                              _mm256_loadu_ps(row + kx * dw * 8), acc);
                }
                _mm256_storeu_ps(o + x * 8, acc);
            }
        }
        // The right-hand columns, whose windows reach past the plane, go through the checked path.
        for (int x = x_hi; x < outw; x++) edge(x);
    }
}
