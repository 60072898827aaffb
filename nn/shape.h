// Internal: blob shape arithmetic that cannot wrap.
//
// Network files are untrusted input: every size a layer derives from its
// parameters and its input goes through these functions, in 64-bit
// arithmetic, and is refused once it leaves the limits below. The limits
// are far above any network this runtime serves (the largest blobs are a
// few million values), yet keep every product of three axes, and every
// index a layer forms from them, inside int and size_t.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ncnn {

// Largest number of floats of one blob, channel padding included (512 MiB).
constexpr int64_t kMaxBlobElements = int64_t{1} << 27;
// Largest size of one blob axis (w, h or c): a whole blob's worth, so that
// only the blob's size limits a long vector or many channels.
constexpr int64_t kMaxBlobAxis = kMaxBlobElements;
// Largest kernel size, stride, dilation or convolution pad a layer
// parameter may hold: it keeps a kernel's extent and area inside int. Real
// networks stay below a few dozen; what a larger window costs is left to
// the estimate of the whole network's work (kMaxInferenceWork).
constexpr int kMaxLayerExtent = 1 << 15;

// Most work one inference may do, in multiply-adds plus values read and
// written (Layer::forward_work). The largest shipped network run is the
// face detector on a 12-megapixel photo at its finest setting: 3e10 (at
// 640 x 480: 7.7e8; the object detector at 1280: 7e9; the recognisers
// below 6e8; nn-run --profile prints it). A network past this limit would
// run for many minutes.
constexpr double kMaxInferenceWork = 1e12;

// The last shape blob_shape_ok refused on this thread, for the message that
// names it; dims 0 when none was refused since it was last cleared.
struct RefusedShape {
    int dims = 0;
    int64_t w = 0, h = 0, c = 0;
};
inline thread_local RefusedShape refused_shape;

// Floats between the starts of two channels of a w x h plane: the plane
// rounded up to 16 bytes.
inline int64_t channel_step_of(int64_t w, int64_t h) { return (w * h + 3) / 4 * 4; }

// True when a blob of `dims` axes (1: w; 2: w, h; 3: w, h, c) with these
// sizes is within the limits. Axes beyond `dims` are ignored.
inline bool blob_shape_ok(int dims, int64_t w, int64_t h = 1, int64_t c = 1) {
    if (dims < 3) c = 1;
    if (dims < 2) h = 1;
    bool ok = w > 0 && h > 0 && c > 0 && w <= kMaxBlobAxis && h <= kMaxBlobAxis && c <= kMaxBlobAxis;
    // the plane is at most 2^48 here
    if (ok) ok = w * h <= kMaxBlobElements && (dims == 3 ? channel_step_of(w, h) : w * h) <= kMaxBlobElements / c;
    if (!ok) refused_shape = {dims, w, h, c};
    return ok;
}

// n when it is a valid blob axis size; 0 (and n kept as the refused shape)
// when it is past the limit.
inline int64_t axis_ok(int64_t n) {
    if (n <= kMaxBlobAxis) return n;
    refused_shape = {1, n, 1, 1};
    return 0;
}

// Output size of a sliding window along one axis: `in` values plus `pad`
// in total (negative: cut away), a window spanning `extent` values, moved
// by `stride`. Returns 0 when the window does not fit or a value is out of
// range.
inline int64_t window_count(int64_t in, int64_t pad, int64_t extent, int64_t stride) {
    if (in <= 0 || extent <= 0 || stride <= 0) return 0;
    const int64_t span = in + pad;
    if (span < extent) return 0;
    return axis_ok((span - extent) / stride + 1);
}

// Size of a window of `kernel` taps `dilation` apart; 0 when out of range.
inline int64_t dilated_extent(int64_t kernel, int64_t dilation) {
    if (kernel <= 0 || dilation <= 0 || kernel > kMaxLayerExtent || dilation > kMaxLayerExtent) return 0;
    return dilation * (kernel - 1) + 1;
}

// Output size of a transposed sliding window: (in - 1) * stride + extent,
// less `trim` cut from the borders. 0 when out of range.
inline int64_t transposed_count(int64_t in, int64_t stride, int64_t extent, int64_t trim) {
    if (in <= 0 || stride <= 0 || extent <= 0 || stride > kMaxLayerExtent || in > kMaxBlobAxis) return 0;
    const int64_t n = (in - 1) * stride + extent - trim;
    return n > 0 ? axis_ok(n) : 0;
}

// A float scaled size as a blob axis: in * scale multiplied in float (as
// the file format defines it) and truncated; 0 when the result is not a
// valid axis (NaN, infinite, below 1 or above the limit).
inline int64_t scaled_count(int64_t in, float scale) {
    const float n = static_cast<float>(in) * scale;
    if (!(n >= 1.f)) return 0;
    if (n <= static_cast<float>(kMaxBlobAxis)) return static_cast<int64_t>(n);
    return axis_ok(n < 9e18f ? static_cast<int64_t>(n) : INT64_MAX);
}

// A float parameter value as an int: truncated toward zero, saturated at
// the ends of int; NaN becomes INT_MIN, which no parameter accepts.
inline int float_to_int(float v) {
    if (std::isnan(v)) return INT_MIN;
    if (v >= 2147483647.f) return INT_MAX;
    if (v <= -2147483648.f) return INT_MIN;
    return static_cast<int>(v);
}

// True when every value is within [lo, hi].
template <typename... Ints>
bool all_within(int lo, int hi, Ints... v) {
    return ((v >= lo && v <= hi) && ...);
}

}  // namespace ncnn
