// Internal: window pooling of the windows that lie inside the plane, on
// plain and on channel-packed planes (8 channels per pixel).
#pragma once

namespace ncnn {

// Max (type 0) or average (type 1) pooling of the outputs [x0, x1) of one
// output row whose kw x kh windows lie wholly inside the plane: `rows` is
// the window's first input row (w pixels of 8 floats each), the window of
// output x starts at column x * sw - pl.
void pool_packed_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1, float* out);

// The same on a plain plane (one value per pixel).
void pool_plain_inside(const float* rows, int w, int kw, int kh, int sw, int pl, int type, int x0, int x1, float* out);

}  // namespace ncnn
