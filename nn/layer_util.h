// Internal helpers shared by the layer implementations.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nn/layer.h"
#include "nn/mat.h"
#include "nn/option.h"
#include "nn/shape.h"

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
    // a pack of channels counts as one plane: its values are side by side
    if (m.dims == 3) return {m.c, static_cast<size_t>(m.w) * m.h * m.elempack, m.cstep};
    return {1, static_cast<size_t>(m.w) * m.h, m.cstep};
}

// Why a layer refused, for the one error line the Net writes about it: a
// layer's load_param refusing its parameters, its forward refusing its
// inputs. The layer records the reason with refuse() as it returns; the Net
// clears it before it calls the layer, and adds it after the layer's name,
// type (and, at inference, input shapes) in its line. It is the calling
// thread's: a reason recorded inside a parallel_for job is not seen.
int refuse_because(std::string why);
template <typename... Args>
int refuse(fmt::format_string<Args...> why, Args&&... args) {
    return refuse_because(fmt::format(why, std::forward<Args>(args)...));
}
// The reason recorded since the last clear_refusal on this thread, empty
// when none was.
const std::string& refusal_reason();
void clear_refusal();

// A parameter value with its key in the parameter text (the number before
// the "="), for params_within to name it.
struct Param {
    int key;
    int value;
};

// True when every parameter value lies in [lo, hi]; otherwise records the
// first value outside with its key (refuse), for load_param to refuse the
// file.
bool params_within(std::initializer_list<Param> values, int lo, int hi);

// Axis of a blob in (c, h, w) order counted from the blob's own rank:
// 0 is the outermost dimension; negative values count from the innermost.
inline int positive_axis(int axis, int dims) { return axis < 0 ? axis + dims : axis; }

// Size of each axis of a blob, outermost first, padded to three axes.
inline void shape3(const Mat& m, int s[3]) {
    s[0] = m.dims == 3 ? m.c : 1;
    s[1] = m.dims >= 2 ? m.h : 1;
    s[2] = m.w;
}

// A blob of the given rank and sizes (the unused sizes are ignored).
inline Mat make_like_dims(int dims, int w, int h, int c) {
    if (dims == 1) return Mat(w);
    if (dims == 2) return Mat(w, h);
    return Mat(w, h, c);
}

// A blob header of this rank and these sizes without values, for
// Layer::forward_shape; false when the shape is past the blob limits.
inline bool shape_header(Mat& m, int dims, int64_t w, int64_t h = 1, int64_t c = 1) {
    if (!blob_shape_ok(dims, w, h, c)) return false;
    void* const none = nullptr;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h), ic = static_cast<int>(c);
    m = dims == 1 ? Mat(iw, none) : dims == 2 ? Mat(iw, ih, none) : Mat(iw, ih, ic, none);
    return true;
}

// Makes `m` worker scratch of at least n floats. It is a blob, so that it
// stays within the blob limits and its block goes back to the blob cache
// (or the system) when the caller drops it, instead of staying with the
// thread. False when n is past the limits or memory runs out.
inline bool create_scratch(Mat& m, size_t n) {
    if (n == 0 || n > static_cast<size_t>(kMaxBlobElements)) return false;
    const size_t w = std::min(n, static_cast<size_t>(kMaxBlobAxis));
    m.create(static_cast<int>(w), static_cast<int>((n + w - 1) / w));
    return !m.empty();
}

// Scratch of the workers of one parallel job: per worker slot, up to two
// buffers made at the slot's first use (create_scratch) and given back with
// this object. A buffer that cannot be made marks the job failed.
class WorkerScratch {
  public:
    explicit WorkerScratch(int threads) : slots_(std::max(threads, 1)) {}
    // Buffer `which` (0 or 1) of `slot`, of at least n floats; null when it
    // cannot be made.
    float* get(int slot, int which, size_t n) {
        Mat& m = slots_[slot][which];
        if (m.empty() && !create_scratch(m, n)) {
            failed_ = true;
            return nullptr;
        }
        return m;
    }
    bool failed() const { return failed_; }

  private:
    std::vector<std::array<Mat, 2>> slots_;
    std::atomic<bool> failed_{false};
};

// Copies the box [c0, c0+nc) x [y0, y0+nh) x [x0, x0+nw) of src into dst at
// (dc, dy, dx); both blobs have the same packing (c0, nc and dc count packs).
void copy_box(const Mat& src, int c0, int y0, int x0, int nc, int nh, int nw, Mat& dst, int dc, int dy, int dx,
              const Option& opt);

// Padding of each side of a plane.
struct Pads {
    int l, r, t, b;
};

// The SAME rules: the padding of a window layer, or the cut of a
// transposed convolution's output to the size asked, worked out at run
// time from the plane and split between the two sides of each axis, the
// odd unit on the far side (upper) or on the near side (lower).
enum class SameRule { NONE, UPPER, LOWER };

// How the format names the rules, which differs by layer type:
// - Convolution and ConvolutionDepthWise (ALL_FOUR): -233 (upper) or -234
//   (lower) in all four pads. A marker on some pads only, or the two
//   markers mixed, name no rule: the layer runs unpadded.
// - Deconvolution and DeconvolutionDepthWise (ANY): -233 in any pad
//   (upper, before -234), else -234 in any pad (lower); the layer cuts by
//   the rule only when it also gives an output size.
// - Pooling: its pad mode (see pooling_same_rule); a marker in its pads
//   beside a SAME mode reads as 0, beside another mode is refused.
// With a positive pad, the pads are explicit whatever the markers. A marker
// that names no rule pads (or cuts) nothing on its side, also beside a
// positive pad, where the format defines no meaning for it.
enum class PadMarkers { ALL_FOUR, ANY };

struct PadReading {
    SameRule same;
    Pads fixed;  // the explicit pads, a marker read as 0
};

inline bool is_same_marker(int pad) { return pad == -233 || pad == -234; }

inline PadReading read_pads(int l, int r, int t, int b, PadMarkers how) {
    const int p[4] = {l, r, t, b};
    const auto count = [&](int v) { return static_cast<int>(std::count(p, p + 4, v)); };
    const int need = how == PadMarkers::ALL_FOUR ? 4 : 1;
    SameRule same = count(-233) >= need ? SameRule::UPPER : count(-234) >= need ? SameRule::LOWER : SameRule::NONE;
    if (std::any_of(p, p + 4, [](int v) { return v > 0; })) same = SameRule::NONE;
    const auto fixed = [](int v) { return is_same_marker(v) ? 0 : v; };
    return {same, {fixed(l), fixed(r), fixed(t), fixed(b)}};
}

// Pooling's pad modes 2 (upper) and 3 (lower); 0 (full) and 1 (valid) pad
// explicitly.
inline SameRule pooling_same_rule(int pad_mode) {
    return pad_mode == 2 ? SameRule::UPPER : pad_mode == 3 ? SameRule::LOWER : SameRule::NONE;
}

// The near side's share (left or top) of `total` padded or cut along an
// axis under a rule.
inline int same_near_share(int total, SameRule rule) { return rule == SameRule::LOWER ? total - total / 2 : total / 2; }

// A window of ext_w x ext_h moved by sw x sh over a w x h plane gets as much
// padding as its last step needs. An axis whose windows fall short of its
// end needs none and is left as it is (a negative pad clamped to 0, as the
// ONNX and TensorFlow SAME padding define it, not a cut): its last values
// are simply not reached.
inline Pads same_pads(int w, int h, int ext_w, int ext_h, int sw, int sh, SameRule rule) {
    const int wpad = std::max(ext_w + (w - 1) / sw * sw - w, 0);
    const int hpad = std::max(ext_h + (h - 1) / sh * sh - h, 0);
    const int l = same_near_share(wpad, rule), t = same_near_share(hpad, rule);
    return {l, wpad - l, t, hpad - t};
}

// Clip to [lo, hi] as the format's other readers compute it, with a vector
// maximum and minimum that return their second operand where the first is
// NaN: NaN becomes lo.
inline float clip(float v, float lo, float hi) {
    const float t = v > lo ? v : lo;
    return t < hi ? t : hi;
}

// Fused activation of convolution and fully connected layers:
// 0 none, 1 ReLU, 2 leaky ReLU (slope), 3 clip (min, max), 4 sigmoid,
// 5 mish, 6 hard swish (alpha, beta). Each gives what the same activation
// gives as a layer of its own (ReLU, Clip, Sigmoid, Mish, HardSwish), NaN
// and infinities included: ReLU keeps NaN and makes -inf 0, clip makes NaN
// its lower bound. A leaky ReLU of slope 0 is ReLU.
struct Activation {
    int type = 0;
    float p0 = 0.f;
    float p1 = 0.f;

    // Reads the type and its parameter array; false when they do not fit.
    bool set(int type_, const Mat& params);
    void apply(float* p, size_t n) const;
};

}  // namespace ncnn
