// Internal: what the convolution family shares: parameters, weight loading
// and the padded input layouts the kernels read.
#pragma once

#include <cstddef>

#include "nn/layer.h"
#include "nn/layer_util.h"

namespace ncnn {

// Parameters of the convolution and transposed convolution layers.
struct ConvParams {
    int num_output = 0;
    int kw = 0, kh = 0, dw = 1, dh = 1, sw = 1, sh = 1;
    int pl = 0, pr = 0, pt = 0, pb = 0;
    float pad_value = 0.f;
    int bias_term = 0;
    int weight_data_size = 0;
    int group = 1;
    int int8_scale_term = 0;
    Activation act;
    int ext_w() const { return dw * (kw - 1) + 1; }
    int ext_h() const { return dh * (kh - 1) + 1; }
    int maxk() const { return kw * kh; }
    // Input channels per group implied by the weight count; 0 when it does
    // not divide.
    int inch_per_group() const {
        const long long per = static_cast<long long>(maxk()) * num_output;
        return per > 0 && weight_data_size % per == 0 ? static_cast<int>(weight_data_size / per) : 0;
    }

    // Reads a convolution's parameters, or a transposed convolution's
    // (`transposed`), whose ids differ past 17.
    int load(const ParamDict& pd, bool with_group, bool transposed);
    // Weights, bias and (for 8-bit weights) the scales that turn the stored
    // integers back into floats.
    int load_weights(const ModelBin& mb, Mat& weights, Mat& bias) const;
};

// Padding of each side of the input, from the explicit pads or the
// SAME_UPPER (-233) / SAME_LOWER (-234) rules; under the latter a side may
// be negative (see same_pads).
Pads input_pads(const Mat& in, const ConvParams& cp);

// The input the kernels read: `in` itself, or a copy of it with the rows and
// columns that negative SAME pads cut taken away (the pads of that copy
// are then all zero or more). Non-zero when memory runs out.
int cut_input(const Mat& in, const ConvParams& cp, Mat& out, const Option& opt);

// The padded input plane split by column phase for a horizontal stride s:
// phase f holds the padded columns f, f + s, f + 2s, ... so that a strided
// convolution reads consecutive values. Each phase is a plane of
// phase_w x padded height.
struct Phased {
    int s;
    int padded_w, padded_h;
    int phase_w;
};

inline Phased phased_layout(const Mat& in, const Pads& p, int s) {
    const int pw = in.w + p.l + p.r;
    return {s, pw, in.h + p.t + p.b, (pw + s - 1) / s};
}

// Writes one padded row in the phased layout: phase f (planes `step` floats
// apart) gets padded columns f, f + s, ... of `row` with `pad_l` values
// before it, `value` outside the row and everywhere when row is null.
void write_phased_row(const float* row, int w, int pad_l, float value, int s, int phase_w, float* dst, size_t step);

// Writes one channel in the phased layout, phase planes `step` floats apart.
void write_phased(const float* src, int w, int h, const Pads& p, float value, const Phased& ph, float* dst,
                  size_t step);

// Offset of padded input position (y, x) of channel c in a phased blob.
inline size_t phased_offset(const Phased& ph, size_t cstep, int c, int y, int x) {
    return cstep * (static_cast<size_t>(c) * ph.s + x % ph.s) + static_cast<size_t>(y) * ph.phase_w + x / ph.s;
}

}  // namespace ncnn
