// Grouped convolution; one input and one output channel per group is the
// depthwise case, computed channel by channel.
#include <vector>

#include "nn/layer_types.h"
#include "nn/layers/convolution.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class ConvolutionDepthWise : public Convolution {
  public:
    ConvolutionDepthWise() : Convolution(true) {}
    int create_pipeline(const Option& opt) override {
        // The depthwise path needs more than one group, one input channel per group as the weight
        // count implies, and one output per group. For example, group 32, num_output 32, a 3x3
        // kernel and 288 weights give 288 / (9 * 32) = 1. Any other layout goes to the general
        // grouped path, and forward checks the same flag.
        depthwise_ = cp_.group > 1 && cp_.inch_per_group() == 1 && cp_.num_output == cp_.group;
        if (!depthwise_) return Convolution::create_pipeline(opt);
        // Packed weights are prepared only when packing is allowed and PackedDepthwise accepts
        // group as the channel count; plain inputs read weights_ directly.
        support_packing = opt.use_packing_layout && PackedDepthwise::suits(cp_, cp_.group);
        if (support_packing) depthwise_packed_.prepare(weights_, bias_, cp_.group, cp_.maxk());
        return 0;
    }
    int destroy_pipeline(const Option& opt) override {
        // Drops the packed weights before the base class releases its own.
        depthwise_packed_ = PackedDepthwise();
        return Convolution::destroy_pipeline(opt);
    }
    int forward(const Mat& bottom, Mat& top, const Option& opt) const override {
        if (!depthwise_) return Convolution::forward(bottom, top, opt);
        Mat b;
        const int ret = take_input(bottom, b);
        if (ret != 0) return ret;
        // An input packed by 8 can only be read when create_pipeline prepared packed weights; the
        // packed kernel handles the padding from pads itself.
        if (b.elempack == 8) {
            if (!support_packing) return refuse("channels in packs of 8, which this layer reads plain");
            Pads pads;
            Mat out;
            const int shape = prepare_packed_output(b, bottom.dims == 1, pads, out);
            if (shape != 0) return shape;
            depthwise_packed_.run(b, pads, cp_, out, opt);
            top = out;
            return 0;
        }
        Pads pads;
        Phased ph;
        Mat out;
        const int shape = prepare_output(b, bottom.dims == 1, pads, ph, out);
        if (shape != 0) return shape;
        // each worker's scratch holds one phased channel
        if (!blob_shape_ok(1, static_cast<int64_t>(ph.phase_w) * ph.padded_h * ph.s)) return -100;
        // A scratch allocation failure is reported as -100, the same code as the size check above.
        if (forward_depthwise(b, pads, ph, out, opt) != 0) return -100;
        top = out;
        return 0;
    }

  private:
    // Non-zero when a worker's scratch cannot be allocated.
    int forward_depthwise(const Mat& b, const Pads& pads, const Phased& ph, Mat& out, const Option& opt) const {
        const int maxk = cp_.maxk();
        // A 3x3 kernel, undilated, with equal stride 1 or 2 takes the dedicated kernel, which
        // needs no phased copy or scratch. Anything else, such as 5x5 or stride 2 by 1, takes the
        // loop below.
        if (cp_.kw == 3 && cp_.kh == 3 && cp_.dw == 1 && cp_.dh == 1 && cp_.sw == cp_.sh &&
            (cp_.sw == 1 || cp_.sw == 2)) {
            // the kernel reads the plane in place; rows above and below it
            // read this row of pad values
            const std::vector<float> pad_row(b.w, cp_.pad_value);
            const Kernels& kern = kernels();
            // One task per channel, costed as outputs times taps.
            parallel_for(b.c, opt.num_threads, out.total() * maxk, [&](int q, int) {
                float* dst = out.channel(q);
                kern.dw3x3(b.channel(q), b.w, b.h, dst, out.w, out.h, cp_.sw, pads.l, pads.t,
                           static_cast<const float*>(weights_) + static_cast<size_t>(q) * maxk,
                           bias_.empty() ? 0.f : bias_[q], pad_row.data());
                cp_.act.apply(dst, static_cast<size_t>(out.w) * out.h);
            });
            return 0;
        }
        const size_t plane = static_cast<size_t>(ph.phase_w) * ph.padded_h;
        // per thread: one padded channel at a time, kept in cache
        WorkerScratch scratch(opt.num_threads);
        parallel_for(b.c, opt.num_threads, out.total() * maxk, [&](int q, int slot) {
            // A worker's scratch holds the s phase planes of one channel, plane floats apart, and
            // is rewritten for each channel it takes.
            float* sc = scratch.get(slot, 0, plane * ph.s);
            if (!sc) return;
            const float* src = sc;
            write_phased(b.channel(q), b.w, b.h, pads, cp_.pad_value, ph, sc, plane);
            float* dst = out.channel(q);
            const float* k = static_cast<const float*>(weights_) + static_cast<size_t>(q) * maxk;
            const float bv = bias_.empty() ? 0.f : bias_[q];
            for (int y = 0; y < out.h; y++)
                for (int x = 0; x < out.w; x++) {
                    float s = bv;
                    for (int ky = 0; ky < cp_.kh; ky++)
                        for (int kx = 0; kx < cp_.kw; kx++)
                            s += k[ky * cp_.kw + kx] *
                                 src[phased_offset(ph, plane, 0, y * cp_.sh + ky * cp_.dh, x * cp_.sw + kx * cp_.dw)];
                    dst[y * out.w + x] = s;
                }
            cp_.act.apply(dst, static_cast<size_t>(out.w) * out.h);
        });
        return scratch.failed() ? -1 : 0;
    }

    bool depthwise_ = false;
    PackedDepthwise depthwise_packed_;
};

}  // namespace

NCNN_DEFINE_CREATOR(ConvolutionDepthWise)

}  // namespace ncnn
