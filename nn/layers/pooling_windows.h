// Internal: the vector steps of window pooling: rows reduced into one, and
// windows slid along a row, on plain rows and on channel-packed rows (8
// channels per pixel).
#pragma once

#include <cstddef>

namespace ncnn {

// acc[i] = max(acc[i], src[i]) (type 0) or acc[i] + src[i] (type 1), i < n.
void reduce_into(float* acc, const float* src, size_t n, int type);

// Outputs [x0, x1) of kw-wide windows at stride sw over a plain row, the
// window of output x starting at x * sw - pl (inside the row): their max
// (type 0) or sum times scale (type 1).
void pool_row(const float* row, int w, int kw, int sw, int pl, int type, int x0, int x1, float scale, float* out);

// The same over a row of pixels of 8 channels, for outputs [0, outw), the
// window of output x starting at pixel x * sw; a sum is left unscaled.
void pool_row_packed(const float* row, int kw, int sw, int type, int outw, float* out);

}  // namespace ncnn
