// Internal: what the convolution family shares: parameters, weight loading
// and the padded input layouts the kernels read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nn/layer.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

// Parameters of the convolution and transposed convolution layers.
struct ConvParams {
    int num_output = 0;
    int kw = 0, kh = 0, dw = 1, dh = 1, sw = 1, sh = 1;
    // the pads as the file gives them, markers included, and as the layer
    // type reads them (see read_pads)
    int pl = 0, pr = 0, pt = 0, pb = 0;
    PadReading pads{SameRule::NONE, {0, 0, 0, 0}};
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

// The planes a convolution-family layer reads from a blob: a 3-D blob's
// channels; a 1-D blob of w values and a 2-D blob of w x h as one channel
// of w x 1 and w x h. The sizes come as (w, h, c); false for a blob of
// another rank (a 4-D blob of more than one depth slice: these types
// convolve planes and have no depth axis).
bool plane_sizes(const Mat& b, int& w, int& h, int& c);

// The blob b as those planes: b itself when 3-D, else a 3-D view of it (a
// copy where the one channel needs its row padding). Refuses (see refuse)
// a blob plane_sizes does not take; -100 when the copy cannot be made.
int as_planes(const Mat& b, Mat& planes, const std::string& type);

// Refuses an input of `channels` channels where the weights take `want`
// (groups of inputs per group); names the rank of blob b when it is not
// 3-D, for the one channel it gives.
int refuse_channels(const Mat& b, int64_t channels, int want, int group);

// Padding of each side of a convolution's input: the explicit pads, or
// the SAME rule the four pads name (see read_pads), a pad that rule works
// out below 0 clamped to 0 (see same_pads). The planes of a 1-D blob
// (`row`) are padded along their width only, as the format's other runtime
// pads a vector: its one row gets no rows above or below.
Pads input_pads(const Mat& in, const ConvParams& cp, bool row);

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

// Writes one channel in the phased layout, phase planes `step` floats apart.
void write_phased(const float* src, int w, int h, const Pads& p, float value, const Phased& ph, float* dst,
                  size_t step);

// Offset of padded input position (y, x) of channel c in a phased blob.
inline size_t phased_offset(const Phased& ph, size_t cstep, int c, int y, int x) {
    return cstep * (static_cast<size_t>(c) * ph.s + x % ph.s) + static_cast<size_t>(y) * ph.phase_w + x / ph.s;
}

// The work of a Winograd convolution, in units of tiles: each unit's input
// is transformed (in parts: input channels or packs) into a buffer of
// in_floats, then its outputs are multiplied and transformed back in pieces
// (output panels or blocks), through a buffer of unit_out_floats for all of
// a unit's pieces or of piece_out_floats for one.
struct TiledJob {
    int units, in_parts, pieces;
    size_t in_floats, unit_out_floats, piece_out_floats;
    // the job's cost (see parallel_for)
    size_t work;
    // units per thread the work is worth from which each task is a unit
    int units_per_thread;
};

// Runs a TiledJob: transform(unit, part0, part1, v) fills v with those
// parts of the unit's input; multiply(unit, piece0, piece1, v, m) computes
// those pieces of its outputs through m. With units enough for the threads,
// a task is a whole unit, transformed and multiplied in its worker's own
// buffers; otherwise the units go one after another, first their transform
// and then their pieces shared out. Non-zero when a buffer cannot be made.
template <class Transform, class Multiply>
int run_tiled(const TiledJob& job, const Option& opt, const Transform& transform, const Multiply& multiply) {
    const int threads = std::max(opt.num_threads, 1), worth = threads_worth(threads, job.work);
    WorkerScratch scratch(threads);
    if (worth == 1 || job.units >= job.units_per_thread * worth) {
        parallel_for(job.units, threads, job.work, [&](int unit, int slot) {
            float* v = scratch.get(slot, 0, job.in_floats);
            float* m = v ? scratch.get(slot, 1, job.unit_out_floats) : nullptr;
            if (!m) return;
            transform(unit, 0, job.in_parts, v);
            multiply(unit, 0, job.pieces, v, m);
        });
        return scratch.failed() ? -100 : 0;
    }
    Mat shared;
    if (!create_scratch(shared, job.in_floats)) return -100;
    float* v = shared;
    for (int unit = 0; unit < job.units && !scratch.failed(); unit++) {
        parallel_for(job.in_parts, threads, job.in_floats, [&](int part, int) { transform(unit, part, part + 1, v); });
        parallel_for(job.pieces, threads, job.work / job.units, [&](int piece, int slot) {
            if (float* m = scratch.get(slot, 1, job.piece_out_floats)) multiply(unit, piece, piece + 1, v, m);
        });
    }
    return scratch.failed() ? -100 : 0;
}

}  // namespace ncnn
