/*
 * Reads and applies the activations fused into other layers, keeps each thread's refusal reason,
 * checks parameter ranges and copies boxes between blobs. Activation::set first checks the type
 * with params_within, which records a refusal on failure, then fills p0 and p1 from the parameter
 * array or from defaults; apply dispatches on the type left by set.
 */
#include "nn/layer_util.h"

#include <cfloat>
#include <cstring>

#include "nn/kernels.h"
#include "nn/parallel.h"

namespace ncnn {

bool Activation::set(int type_, const Mat& params) {
    type = type_;
    // the key of the activation type in every layer that fuses one
    if (!params_within({{9, type}}, 0, 6)) return false;
    // An empty parameter array leaves every parameter at its default.
    const int n = params.empty() ? 0 : params.w;
    if (type == 2) {
        p0 = n > 0 ? params[0] : 0.f;
        // the ReLU layer without a slope: -inf becomes 0, not NaN
        if (p0 == 0.f) type = 1;
    } else if (type == 3) {
        // The defaults bound nothing, yet NaN still becomes -FLT_MAX through clip.
        p0 = n > 0 ? params[0] : -FLT_MAX;
        p1 = n > 1 ? params[1] : FLT_MAX;
    } else if (type == 6) {
        // With these defaults x = 1 gives clamp(0.7, 0, 1) = 0.7, times 1.
        p0 = n > 0 ? params[0] : 0.2f;
        p1 = n > 1 ? params[1] : 0.5f;
    }
    return true;
}

void Activation::apply(float* p, size_t n) const {
    switch (type) {
        case 1:
            // the maximum keeps its first operand where it is NaN
            for (size_t i = 0; i < n; i++) p[i] = std::max(p[i], 0.f);
            return;
        case 2:
            for (size_t i = 0; i < n; i++) p[i] = p[i] < 0.f ? p[i] * p0 : p[i];
            return;
        case 3:
            for (size_t i = 0; i < n; i++) p[i] = clip(p[i], p0, p1);
            return;
        case 4:
            return kernels().sigmoid(p, n);
        case 5:
            return kernels().mish(p, n);
        case 6:
            return kernels().hardswish(p, n, p0, p1);
        // Type 0 leaves the values as they are.
        default:
            return;
    }
}

namespace {
thread_local std::string refusal;
}

// Always -1, so a layer can return the call's result directly.
int refuse_because(std::string why) {
    refusal = std::move(why);
    return -1;
}

const std::string& refusal_reason() { return refusal; }

void clear_refusal() { refusal.clear(); }

bool params_within(std::initializer_list<Param> values, int lo, int hi) {
    for (const Param& p : values) {
        if (p.value < lo || p.value > hi) {
            // Stops at the first value outside, e.g. key 9 at 7 against [0, 6].
            refuse("parameter {} is {}, outside [{}, {}]", p.key, p.value, lo, hi);
            return false;
        }
    }
    return true;
}

void copy_box(const Mat& src, int c0, int y0, int x0, int nc, int nh, int nw, Mat& dst, int dc, int dy, int dx,
              const Option& opt) {
    // Offsets count floats: row y of box channel q starts ((dy + y) * dst.w + dx) * e floats into
    // its channel and copies nw * e floats; the size_t casts keep the products from overflowing
    // int.
    const size_t e = src.elempack;  // floats per pixel
    parallel_for(nc, opt.num_threads, static_cast<size_t>(nc) * nh * nw * e, [&](int q, int) {
        const float* s = static_cast<const float*>(src.data) + src.cstep * (c0 + q);
        float* d = static_cast<float*>(dst.data) + dst.cstep * (dc + q);
        for (int y = 0; y < nh; y++)
            std::memcpy(d + (static_cast<size_t>(dy + y) * dst.w + dx) * e,
                        s + (static_cast<size_t>(y0 + y) * src.w + x0) * e, nw * e * sizeof(float));
    });
}

}  // namespace ncnn
