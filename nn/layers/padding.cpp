// Padding: borders added around the planes, and channels before and after.
#include <algorithm>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Padding : public Layer {
  public:
    Padding() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        top_ = pd.get(0, 0);
        bottom_ = pd.get(1, 0);
        left_ = pd.get(2, 0);
        right_ = pd.get(3, 0);
        type_ = pd.get(4, 0);
        value_ = pd.get(5, 0.f);
        per_channel_ = pd.get(6, 0);
        front_ = pd.get(7, 0);
        behind_ = pd.get(8, 0);
        // The border type must be 0 to 2; forward compares it with BORDER_CONSTANT and
        // BORDER_REPLICATE.
        if (!params_within({{4, type_}}, 0, 2)) return -1;
        // a pad past the largest blob axis could never give a valid output
        const int most = static_cast<int>(kMaxBlobAxis);
        if (!params_within({{0, top_}, {1, bottom_}, {2, left_}, {3, right_}, {7, front_}, {8, behind_}}, 0, most))
            return -1;
        // This is the count of per-channel pad values read from the weights. With 0, every channel
        // uses the single value_ (parameter 5).
        return params_within({{6, per_channel_}}, 0, static_cast<int>(kMaxBlobAxis)) ? 0 : -1;
    }
    int load_model(const ModelBin& mb) override {
        if (per_channel_ == 0) return 0;
        values_ = mb.load(per_channel_, 1);
        return values_.empty() ? -1 : 0;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        // The channel path runs when channels are added or per-channel values were loaded, and it
        // accepts only 3-D blobs.
        const bool channels = front_ != 0 || behind_ != 0 || !values_.empty();
        if (channels && b.dims != 3) return -1;
        const int64_t w = static_cast<int64_t>(b.w) + left_ + right_;
        // A 1-D blob keeps a height of 1, so top and bottom pads do not count.
        const int64_t h = b.dims == 1 ? 1 : static_cast<int64_t>(b.h) + top_ + bottom_;
        // The sums are in 64 bits, so an overflowing size reaches shape_header rather than
        // wrapping.
        const int64_t c = static_cast<int64_t>(b.c) + front_ + behind_;
        return shape_header(tops[0], b.dims, w, h, c) ? 0 : -1;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        if (front_ == 0 && behind_ == 0 && values_.empty()) {
            copy_make_border(b, t, top_, bottom_, left_, right_, type_, value_, opt);
            return t.empty() ? -100 : 0;
        }
        if (b.dims != 3) return refuse("channels added (7, 8, 6) need a 3-D blob");
        const int64_t outc64 = static_cast<int64_t>(b.c) + front_ + behind_;
        const int64_t outw64 = static_cast<int64_t>(b.w) + left_ + right_;
        const int64_t outh64 = static_cast<int64_t>(b.h) + top_ + bottom_;
        if (!blob_shape_ok(3, outw64, outh64, outc64)) return -1;
        // The narrowing to int is safe only because blob_shape_ok accepted the 64-bit sizes.
        const int outc = static_cast<int>(outc64), outw = static_cast<int>(outw64), outh = static_cast<int>(outh64);
        t.create(outw, outh, outc);
        if (t.empty()) return -100;
        parallel_for(outc, opt.num_threads, t.total(), [&](int q, int) {
            // Channels past the loaded values reuse the last one. For example, with 2 values,
            // channel 5 gets values_[1].
            const float v = values_.empty() ? value_ : values_[std::min(q, values_.w - 1)];
            float* out = t.channel(q);
            // the channels added before and after: the pad value, or the
            // edge channel (replicate) or its mirror image (reflect)
            int sq = q - front_;
            if (sq < 0 || sq >= b.c) {
                if (type_ == BORDER_CONSTANT) {
                    std::fill(out, out + static_cast<size_t>(outw) * outh, v);
                    return;
                }
                // A single channel is clamped whatever the type, since the reflect period 2 * (b.c
                // - 1) would be 0 and the modulo below would divide by it.
                if (type_ == BORDER_REPLICATE || b.c == 1) {
                    sq = std::min(std::max(sq, 0), b.c - 1);
                } else {
                    // The mirror does not repeat the edge. For example, with b.c = 3 the period is
                    // 4: sq = -2 maps to 2, -1 to 1, and 3 gives 3 % 4 = 3, which is >= 3, so it
                    // becomes 4 - 3 = 1.
                    const int period = 2 * (b.c - 1);
                    sq = ((sq % period) + period) % period;
                    if (sq >= b.c) sq = period - sq;
                }
            }
            // Each output plane is filled from its source plane, offset by the top and left pads,
            // with v as the constant for BORDER_CONSTANT.
            border_plane(b.channel(sq), b.w, b.h, out, top_, left_, outw, outh, type_, v);
        });
        return 0;
    }

  private:
    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0, type_ = 0, per_channel_ = 0, front_ = 0, behind_ = 0;
    float value_ = 0.f;
    Mat values_;
};

}  // namespace

NCNN_DEFINE_CREATOR(Padding)

}  // namespace ncnn
