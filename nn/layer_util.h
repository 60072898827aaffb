// Internal helpers shared by the layer implementations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "nn/mat.h"

namespace ncnn {

// A blob seen as `count` planes of `size` floats, `step` apart: the
// channels of a 3-D blob, the rows of a 2-D blob, the values of a 1-D blob.
struct Planes {
    int count;
    size_t size;
    size_t step;
};

inline Planes planes_of(const Mat& m) {
    if (m.dims == 1) return {m.w, 1, 1};
    if (m.dims == 2) return {m.h, static_cast<size_t>(m.w), static_cast<size_t>(m.w)};
    return {m.c, static_cast<size_t>(m.w) * m.h, m.cstep};
}

// Every channel plane of a blob with the value count of one channel
// (3-D: c planes of w*h; 1-D and 2-D: one plane of all values).
struct Channels {
    int count;
    size_t size;
    size_t step;
};

inline Channels channels_of(const Mat& m) {
    if (m.dims == 3) return {m.c, static_cast<size_t>(m.w) * m.h, m.cstep};
    return {1, static_cast<size_t>(m.w) * m.h, m.cstep};
}

inline float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// Fused activation of convolution and fully connected layers:
// 0 none, 1 ReLU, 2 leaky ReLU (slope), 3 clip (min, max), 4 sigmoid,
// 5 mish, 6 hard swish (alpha, beta).
struct Activation {
    int type = 0;
    float p0 = 0.f;
    float p1 = 0.f;

    // Reads the type and its parameter array; false when they do not fit.
    bool set(int type_, const Mat& params);
    float apply(float v) const {
        switch (type) {
            case 1:
                return v > 0.f ? v : 0.f;
            case 2:
                return v > 0.f ? v : v * p0;
            case 3:
                return std::min(std::max(v, p0), p1);
            case 4:
                return sigmoid(v);
            case 5:
                return v * std::tanh(std::log1p(std::exp(v)));
            case 6:
                return v * std::min(std::max(v * p0 + p1, 0.f), 1.f);
            default:
                return v;
        }
    }
    void apply(float* p, size_t n) const;
};

}  // namespace ncnn
