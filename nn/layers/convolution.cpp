// Regular and grouped convolution as matrix products over the padded input.
#include "nn/layers/convolution.h"

#include <cstring>
#include <vector>

#include "nn/layer_types.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

// Gathers kGemmN columns of the im2col matrix (zero past nv) into dst.
void pack_columns(const float* src, const std::vector<size_t>& koff, const size_t* coff, int nv, float* dst) {
    const size_t K = koff.size();
    for (size_t k = 0; k < K; k++, dst += kGemmN) {
        const float* s = src + koff[k];
        int j = 0;
        for (; j < nv; j++) dst[j] = s[coff[j]];
        for (; j < kGemmN; j++) dst[j] = 0.f;
    }
}

// out channels [oc0, oc0 + A.M) = A x im2col(in channels [ic0, ...)) + bias,
// then the activation. `in` is the input in the phased layout `ph`. A tile
// whose columns are consecutive in the input reads them in place (the
// im2col matrix is never built); other tiles gather theirs first. Non-zero
// when a worker's scratch cannot be allocated.
int conv_gemm(const PackedWeights& A, const Mat& in, const Phased& ph, int ic0, const ConvParams& cp, Mat& out, int oc0,
              const Mat& bias, const Option& opt) {
    const int K = A.K;
    const int N = out.w * out.h;
    std::vector<size_t> koff(K), packed_rows(K);
    for (int k = 0, ic = 0; ic < K / cp.maxk(); ic++)
        for (int ky = 0; ky < cp.kh; ky++)
            for (int kx = 0; kx < cp.kw; kx++, k++)
                koff[k] = phased_offset(ph, in.cstep, ic0 + ic, ky * cp.dh, kx * cp.dw);
    for (int k = 0; k < K; k++) packed_rows[k] = static_cast<size_t>(k) * kGemmN;
    // input offset of output column n
    auto column_offset = [&](int n) { return static_cast<size_t>(n / out.w) * cp.sh * ph.phase_w + n % out.w; };

    const int panels_n = (N + kGemmN - 1) / kGemmN;
    const int panels_m = A.panels();
    const int threads = std::max(opt.num_threads, 1);
    const size_t work = static_cast<size_t>(K) * N * A.M;
    // split the weight rows too when there are few column panels per thread
    const int worth = threads_worth(threads, work);
    const int m_split = std::min(panels_m, std::max(1, (2 * worth + panels_n - 1) / panels_n));
    const int tasks = panels_n * m_split;
    const float* src = static_cast<const float*>(in.data);
    const Kernels& kern = kernels();
    // no activation, ReLU and leaky ReLU are applied by the tile kernel
    // itself, as a slope for negative values
    const bool fused = cp.act.type <= 2;
    const float neg_slope = cp.act.type == 1 ? 0.f : cp.act.type == 2 ? cp.act.p0 : 1.f;

    // per thread: the gathered column panel and which panel it holds
    WorkerScratch scratch(threads);
    std::vector<int> gathered(threads, -1);
    parallel_for(tasks, threads, work, [&](int task, int slot) {
        const int pn = task / m_split;
        const int ms = task % m_split;
        const int n0 = pn * kGemmN;
        const int nv = std::min(kGemmN, N - n0);
        size_t coff[kGemmN];
        for (int j = 0; j < nv; j++) coff[j] = column_offset(n0 + j);
        const float* b;
        const size_t* rows;
        if (nv == kGemmN && coff[nv - 1] - coff[0] == static_cast<size_t>(nv - 1)) {
            b = src + coff[0];
            rows = koff.data();
        } else {
            float* packed = scratch.get(slot, 0, static_cast<size_t>(K) * kGemmN);
            if (!packed) return;
            if (gathered[slot] != pn) {
                pack_columns(src, koff, coff, nv, packed);
                gathered[slot] = pn;
            }
            b = packed;
            rows = packed_rows.data();
        }
        alignas(32) float acc[kGemmM * kGemmN];
        const int pm_begin = panels_m * ms / m_split, pm_end = panels_m * (ms + 1) / m_split;
        for (int pm = pm_begin; pm < pm_end; pm++) {
            const int rows_valid = std::min(kGemmM, A.M - pm * kGemmM);
            float bv[kGemmM] = {};
            for (int r = 0; r < rows_valid && !bias.empty(); r++) bv[r] = bias[oc0 + pm * kGemmM + r];
            float* o = static_cast<float*>(out.data) + out.cstep * (oc0 + pm * kGemmM) + n0;
            const bool whole = rows_valid == kGemmM && nv == kGemmN;
            kern.gemm_tile(A.panel(pm), b, rows, K, bv, neg_slope, whole ? o : acc, whole ? out.cstep : kGemmN);
            for (int r = 0; r < rows_valid; r++, o += out.cstep) {
                if (!whole) std::memcpy(o, acc + r * kGemmN, nv * sizeof(float));
                if (!fused) cp.act.apply(o, nv);
            }
        }
    });
    return scratch.failed() ? -100 : 0;
}

}  // namespace

int Convolution::create_pipeline(const Option& opt) {
    const int inch_g = cp_.inch_per_group();
    const int outg = cp_.num_output / cp_.group;
    const bool winograd = opt.use_winograd_convolution && Winograd3x3::suits(cp_, inch_g);
    if (opt.use_packing_layout && opt.use_winograd_convolution && PackedWinograd3x3::suits(cp_, inch_g)) {
        support_packing = true;
        form_.emplace<PackedWinograd3x3>().prepare(weights_, bias_, cp_.num_output, inch_g);
        return 0;
    }
    // The Winograd form does fewer multiplications than any direct one, and
    // the direct first-layer kernel outruns the product over few input
    // channels: such layers stay plain unless the wide kernels take every
    // output.
    const bool direct = DirectConv3x3::suits(cp_, inch_g);
    const bool packed = opt.use_packing_layout && PackedConv::suits(cp_) &&
                        (PackedConv::all_wide(cp_) || (!winograd && (inch_g % 8 == 0 || !direct)));
    // other channel counts (a first layer's 3) are read plain, and the
    // output is packed all the same
    support_packing = packed && inch_g % 8 == 0;
    if (packed) {
        form_.emplace<PackedConv>().prepare(weights_, bias_, cp_, inch_g);
        return 0;
    }
    if (winograd) {
        form_.emplace<Winograd3x3>().prepare(weights_, cp_.num_output, inch_g);
        return 0;
    }
    if (FewChannels1x1::suits(cp_, inch_g)) {
        form_.emplace<Few>();
        return 0;
    }
    Gemm* gemm = nullptr;
    if (direct) {
        // the matrix products stay for inputs too wide for the direct form
        Direct& d = form_.emplace<Direct>();
        d.conv.prepare(weights_, bias_, cp_.num_output, inch_g, cp_.sw);
        gemm = &d.wide;
    } else {
        gemm = &form_.emplace<Gemm>();
    }
    gemm->groups.resize(cp_.group);
    const int K = inch_g * cp_.maxk();
    for (int g = 0; g < cp_.group; g++)
        pack_weights(static_cast<const float*>(weights_) + static_cast<size_t>(g) * outg * K, outg, K, gemm->groups[g]);
    return 0;
}

int Convolution::destroy_pipeline(const Option&) {
    form_ = Gemm();
    return 0;
}

int Convolution::prepare_output(const Mat& b, bool row, Pads& pads, Phased& ph, Mat& out) const {
    if (b.dims != 3 || b.c != cp_.inch_per_group() * cp_.group) return -1;
    pads = input_pads(b, cp_, row);
    ph = phased_layout(b, pads, cp_.sw);
    // the phased copy of the input (b.c * s planes) must fit as a blob too
    if (!blob_shape_ok(3, ph.phase_w, ph.padded_h, static_cast<int64_t>(b.c) * ph.s)) return -1;
    const int outw = static_cast<int>(window_count(b.w, pads.l + pads.r, cp_.ext_w(), cp_.sw));
    const int outh = static_cast<int>(window_count(b.h, pads.t + pads.b, cp_.ext_h(), cp_.sh));
    if (outw == 0 || outh == 0) return -1;
    out.create(outw, outh, cp_.num_output);
    return out.empty() ? -100 : 0;
}

int Convolution::prepare_packed_output(const Mat& b, bool row, Pads& pads, Mat& out) const {
    if (b.dims != 3 || static_cast<int64_t>(b.c) * b.elempack != cp_.inch_per_group() * cp_.group ||
        cp_.num_output % 8 != 0)
        return -1;
    pads = input_pads(b, cp_, row);
    const int outw = static_cast<int>(window_count(b.w, pads.l + pads.r, cp_.ext_w(), cp_.sw));
    const int outh = static_cast<int>(window_count(b.h, pads.t + pads.b, cp_.ext_h(), cp_.sh));
    if (outw == 0 || outh == 0) return -1;
    out.create(outw, outh, cp_.num_output / 8, 8 * sizeof(float), 8);
    return out.empty() ? -100 : 0;
}

int Convolution::take_input(const Mat& bottom, Mat& b) const {
    const int ret = as_planes(bottom, b, type);
    if (ret != 0) return ret;
    const int64_t channels = static_cast<int64_t>(b.c) * b.elempack;
    const int want = cp_.inch_per_group() * cp_.group;
    if (channels != want) return refuse_channels(bottom, channels, want, cp_.group);
    int outw, outh;
    const bool row = bottom.dims == 1;
    if (!output_size(b, row, outw, outh)) {
        if (refused_shape.dims != 0) return -1;  // the net names the shape past the limits
        const Pads p = input_pads(b, cp_, row);
        return refuse(
            "the window of {} x {} (kernel 1=, 11= dilated by 2=, 12=) does not fit the input plane of {} x {} padded "
            "by {}, {}, {}, {} (left, right, top, bottom){}",
            cp_.ext_w(), cp_.ext_h(), b.w, b.h, p.l, p.r, p.t, p.b,
            row ? " (a 1-D input is padded along its width only)" : "");
    }
    return 0;
}

int Convolution::forward(const Mat& bottom, Mat& top, const Option& opt) const {
    if (vector_product(bottom)) return forward_vector(bottom, top, opt);
    Mat b;
    const int ret = take_input(bottom, b);
    return ret != 0 ? ret : forward_planes(b, bottom.dims == 1, top, opt);
}

int Convolution::forward_vector(const Mat& b, Mat& top, const Option& opt) const {
    const int n = cp_.num_output, k = b.w;
    Mat out(n);
    if (out.empty()) return -100;
    const Kernels& kern = kernels();
    const float* w = weights_;
    const float* x = b;
    auto bias = [&](int p) { return bias_.empty() ? 0.f : bias_[p]; };
    // four outputs at a time, the input read once for them
    const int quads = n / 4;
    parallel_for(quads + n % 4, opt.num_threads, static_cast<size_t>(n) * k, [&](int task, int) {
        if (task >= quads) {
            const int p = task + 3 * quads;
            out[p] = kern.dot(w + static_cast<size_t>(p) * k, x, k) + bias(p);
            return;
        }
        float s[4];
        kern.dot4(w + static_cast<size_t>(task) * 4 * k, k, x, k, s);
        for (int r = 0; r < 4; r++) out[task * 4 + r] = s[r] + bias(task * 4 + r);
    });
    cp_.act.apply(out, n);
    top = out;
    return 0;
}

int Convolution::forward_planes(const Mat& b, bool row, Mat& top, const Option& opt) const {
    Pads pads;
    Phased ph;
    Mat out;
    // only the kinds that set support_packing are handed packed blobs
    if (b.elempack == 8 && !support_packing) return refuse("channels in packs of 8, which this layer reads plain");
    const auto* packed_winograd = std::get_if<PackedWinograd3x3>(&form_);
    const auto* packed = std::get_if<PackedConv>(&form_);
    if (packed_winograd || packed) {
        // The packed kernels take every input: a plain one of channels in
        // packs of 8 reaches the layer only when the net's options changed
        // after load, and is packed here.
        Mat in = b;
        if (support_packing && b.elempack != 8) {
            convert_packing(b, in, 8, opt);
            if (in.empty()) return -100;
            if (in.elempack != 8) return -1;
        }
        const int shape = prepare_packed_output(in, row, pads, out);
        if (shape != 0) return shape;
        const int ret = packed_winograd ? packed_winograd->run(in, pads, cp_.pad_value, out, cp_.act, opt)
                                        : packed->run(in, pads, cp_, out, opt);
        if (ret != 0) return -100;
        top = out;
        return 0;
    }
    const int shape = prepare_output(b, row, pads, ph, out);
    if (shape != 0) return shape;
    if (const auto* winograd = std::get_if<Winograd3x3>(&form_)) {
        if (winograd->run(b, pads, cp_.pad_value, out, bias_, cp_.act, opt) != 0) return -100;
        top = out;
        return 0;
    }
    const auto* direct = std::get_if<Direct>(&form_);
    if (direct && direct->conv.fits(out.w)) {
        if (direct->conv.run(b, pads, cp_.pad_value, out, cp_.act, opt) != 0) return -100;
        top = out;
        return 0;
    }
    if (std::holds_alternative<Few>(form_)) {
        FewChannels1x1::run(b, weights_, bias_, cp_.act, out, opt);
        top = out;
        return 0;
    }
    const Gemm& gemm = direct ? direct->wide : std::get<Gemm>(form_);
    const bool plain = cp_.sw == 1 && pads.l == 0 && pads.r == 0 && pads.t == 0 && pads.b == 0;
    Mat in = b;
    if (!plain) {
        in.create(ph.phase_w, ph.padded_h, b.c * ph.s);
        if (in.empty()) return -100;
        parallel_for(b.c, opt.num_threads, in.total(), [&](int q, int) {
            write_phased(b.channel(q), b.w, b.h, pads, cp_.pad_value, ph, in.channel(q * ph.s), in.cstep);
        });
    }
    const int inch_g = cp_.inch_per_group(), outg = cp_.num_output / cp_.group;
    for (int g = 0; g < cp_.group; g++)
        if (conv_gemm(gemm.groups[g], in, ph, g * inch_g, cp_, out, g * outg, bias_, opt) != 0) return -100;
    top = out;
    return 0;
}

bool Convolution::output_size(const Mat& b, bool row, int& outw, int& outh) const {
    const Pads pads = input_pads(b, cp_, row);
    outw = static_cast<int>(window_count(b.w, pads.l + pads.r, cp_.ext_w(), cp_.sw));
    outh = static_cast<int>(window_count(b.h, pads.t + pads.b, cp_.ext_h(), cp_.sh));
    return outw > 0 && outh > 0;
}

double Convolution::forward_work(const std::vector<Mat>& bottoms) const {
    const double reads = Layer::forward_work(bottoms);
    if (bottoms.size() != 1) return reads;
    if (vector_product(bottoms[0])) return reads + cp_.weight_data_size;
    int w, h, c, outw, outh;
    Mat planes;
    if (!plane_sizes(bottoms[0], w, h, c) || !shape_header(planes, 3, w, h, c) ||
        !output_size(planes, bottoms[0].dims == 1, outw, outh))
        return reads;
    return reads + static_cast<double>(outw) * outh * cp_.num_output * cp_.inch_per_group() * cp_.maxk();
}

int Convolution::forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const {
    if (bottoms.size() != 1 || tops.size() != 1) return -1;
    if (vector_product(bottoms[0])) return shape_header(tops[0], 1, cp_.num_output) ? 0 : -1;
    int w, h, c, outw, outh;
    Mat planes;
    if (!plane_sizes(bottoms[0], w, h, c) || c != cp_.inch_per_group() * cp_.group ||
        !shape_header(planes, 3, w, h, c) || !output_size(planes, bottoms[0].dims == 1, outw, outh))
        return -1;
    return shape_header(tops[0], 3, outw, outh, cp_.num_output) ? 0 : -1;
}

NCNN_DEFINE_CREATOR(Convolution)

}  // namespace ncnn
