// Every layer type against a straightforward reference, over odd shapes,
// padding at every edge, and the parameter forms the layer accepts.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include "nn_test_support.h"
#include "tests/common/log_capture.h"

namespace {

// A blob in plane order with its shape, outermost first ((c, h, w), (h, w) or (w)).
struct Blob {
    std::vector<int> shape;
    std::vector<float> v;
    int c() const { return shape.size() == 3 ? shape[0] : 1; }
    int h() const { return shape.size() >= 2 ? shape[shape.size() - 2] : 1; }
    int w() const { return shape.back(); }
    float at(int q, int y, int x) const { return v[(static_cast<size_t>(q) * h() + y) * w() + x]; }
    float& at(int q, int y, int x) { return v[(static_cast<size_t>(q) * h() + y) * w() + x]; }
};

Blob zeros(std::vector<int> shape) {
    size_t n = 1;
    for (int s : shape) n *= s;
    return {shape, std::vector<float>(n, 0.f)};
}

// 0, 1, 2, ... in plane order
Blob iota(std::vector<int> shape) {
    Blob b = zeros(shape);
    for (size_t i = 0; i < b.v.size(); i++) b.v[i] = static_cast<float>(i);
    return b;
}

Blob random_blob(std::vector<int> shape, uint32_t seed, float lo = -1.f, float hi = 1.f) {
    Blob b = zeros(shape);
    b.v = qvtest::random_values(b.v.size(), seed, lo, hi);
    return b;
}

using qvtest::Weights;

// Runs one layer of `type` with `params` on the inputs and returns its
// `tops` outputs; fails the test when the network does not load or run.
// `packed` turns the packed layout on (Option::use_packing_layout); a first
// input of 8, 16, ... channels then reaches the layer packed, through an
// identity 1x1 convolution, since layers that take either packing keep the
// plain one of an input. `then` (a type and its parameters) is a layer
// without weights run on the one output, whose output is returned instead.
std::vector<Blob> run_layer(const std::string& type, const std::string& params, const std::vector<Blob>& inputs,
                            int tops = 1, const Weights& weights = {}, int threads = 2, bool packed = false,
                            const std::string& then = "") {
    const int c0 = inputs.empty() ? 0 : inputs[0].c();
    const bool repack = packed && inputs[0].shape.size() == 3 && c0 % 8 == 0;
    std::vector<std::string> lines;
    for (size_t i = 0; i < inputs.size(); i++)
        lines.push_back("Input in" + std::to_string(i) + " 0 1 in" + std::to_string(i));
    Weights all;
    if (repack) {
        lines.push_back("Convolution identity 1 1 in0 packed0 0=" + std::to_string(c0) +
                        " 1=1 6=" + std::to_string(c0 * c0));
        std::vector<float> eye(static_cast<size_t>(c0) * c0, 0.f);
        for (int i = 0; i < c0; i++) eye[static_cast<size_t>(i) * c0 + i] = 1.f;
        all.tagged(eye);
    }
    all.bytes.insert(all.bytes.end(), weights.bytes.begin(), weights.bytes.end());
    std::ostringstream line;
    line << type << " layer " << inputs.size() << " " << tops;
    for (size_t i = 0; i < inputs.size(); i++) line << (i == 0 && repack ? " packed" : " in") << i;
    for (int i = 0; i < tops; i++) line << " out" << i;
    line << " " << params;
    lines.push_back(line.str());
    if (!then.empty()) {
        const size_t type_end = then.find(' ');
        lines.push_back(then.substr(0, type_end) + " then 1 1 out0 then0" +
                        (type_end == std::string::npos ? "" : then.substr(type_end)));
    }
    const std::string text = qvtest::paramText(lines);
    ncnn::Net net;
    net.opt.use_packing_layout = packed;
    std::vector<Blob> outs;
    EXPECT_EQ(net.load_param_mem(text.c_str()), 0) << text;
    std::vector<unsigned char> bytes = all.bytes;
    bytes.resize(bytes.size() + 4, 0);
    EXPECT_EQ(net.load_model(bytes.data()), static_cast<int>(all.bytes.size())) << text;
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(threads);
    for (size_t i = 0; i < inputs.size(); i++)
        ex.input(("in" + std::to_string(i)).c_str(), qvtest::make_mat(inputs[i].shape, inputs[i].v));
    for (int i = 0; i < tops; i++) {
        ncnn::Mat m;
        EXPECT_EQ(ex.extract((then.empty() ? "out" + std::to_string(i) : std::string("then0")).c_str(), m), 0) << text;
        Blob b;
        b.shape = m.dims == 1   ? std::vector<int>{m.w}
                  : m.dims == 2 ? std::vector<int>{m.h, m.w}
                                : std::vector<int>{m.c, m.h, m.w};
        b.v = qvtest::plane_values(m);
        outs.push_back(b);
    }
    return outs;
}

Blob run1(const std::string& type, const std::string& params, const std::vector<Blob>& inputs,
          const Weights& weights = {}, bool packed = false) {
    std::vector<Blob> outs = run_layer(type, params, inputs, 1, weights, 2, packed);
    return outs.empty() ? Blob() : outs[0];
}

void expect_near(const Blob& got, const Blob& ref, const std::string& what, double tol = 1e-4) {
    ASSERT_EQ(got.shape, ref.shape) << what;
    EXPECT_LE(qvtest::tolerance_ratio(got.v, ref.v, tol, tol), 1.0) << what;
}

float activate(float v, int type, float a, float b) {
    switch (type) {
        case 1:
            return std::max(v, 0.f);
        case 2:
            return v > 0 ? v : v * a;
        case 3:
            return std::min(std::max(v, a), b);
        case 4:
            return 1.f / (1.f + std::exp(-v));
        case 5:
            return v * std::tanh(std::log(1.f + std::exp(v)));
        case 6:
            return v * std::min(std::max(v * a + b, 0.f), 1.f);
        default:
            return v;
    }
}

std::string activation_params(int type, float a, float b) {
    std::ostringstream s;
    s << "9=" << type;
    if (type == 2) s << " -23310=1," << a;
    if (type == 3 || type == 6) s << " -23310=2," << a << "," << b;
    return s.str();
}

// Resolves SAME_UPPER (-233) / SAME_LOWER (-234) padding of a w x h plane
// into explicit pads: an axis whose windows fall short of its end is left
// unpadded.
void same_pads(int w, int h, int extw, int exth, int sw, int sh, int mode, int& l, int& r, int& t, int& b) {
    if (mode != -233 && mode != -234) return;
    const int wpad = std::max(extw + (w - 1) / sw * sw - w, 0), hpad = std::max(exth + (h - 1) / sh * sh - h, 0);
    l = mode == -233 ? wpad / 2 : wpad - wpad / 2, r = wpad - l;
    t = mode == -233 ? hpad / 2 : hpad - hpad / 2, b = hpad - t;
}

struct ConvCase {
    int c, h, w, outc, kw, kh, dil, sw, sh, pl, pr, pt, pb, group, act;
};

Blob conv_reference(const Blob& in, const ConvCase& k, const std::vector<float>& wt, const std::vector<float>& bias,
                    float a0, float a1) {
    // SAME only when all four pads carry the one marker; a marker anywhere
    // else pads nothing
    int pl = std::max(k.pl, 0), pr = std::max(k.pr, 0), pt = std::max(k.pt, 0), pb = std::max(k.pb, 0);
    const int extw = k.dil * (k.kw - 1) + 1, exth = k.dil * (k.kh - 1) + 1;
    if (k.pl == k.pr && k.pl == k.pt && k.pl == k.pb)
        same_pads(in.w(), in.h(), extw, exth, k.sw, k.sh, k.pl, pl, pr, pt, pb);
    const int outw = (in.w() + pl + pr - extw) / k.sw + 1, outh = (in.h() + pt + pb - exth) / k.sh + 1;
    const int incg = k.c / k.group, outg = k.outc / k.group;
    Blob out = zeros({k.outc, outh, outw});
    for (int p = 0; p < k.outc; p++)
        for (int y = 0; y < outh; y++)
            for (int x = 0; x < outw; x++) {
                double s = bias.empty() ? 0.0 : bias[p];
                for (int qi = 0; qi < incg; qi++)
                    for (int ky = 0; ky < k.kh; ky++)
                        for (int kx = 0; kx < k.kw; kx++) {
                            const int iy = y * k.sh + ky * k.dil - pt, ix = x * k.sw + kx * k.dil - pl;
                            if (iy < 0 || iy >= in.h() || ix < 0 || ix >= in.w()) continue;
                            s += wt[((static_cast<size_t>(p) * incg + qi) * k.kh + ky) * k.kw + kx] *
                                 in.at(p / outg * incg + qi, iy, ix);
                        }
                out.at(p, y, x) = activate(static_cast<float>(s), k.act, a0, a1);
            }
    return out;
}

// Runs every case through the layer (with the packed layout when `packed`
// is set: the layer before the convolution then hands it packed blobs
// where the channels allow) against the reference.
template <size_t N>
void expect_conv_cases(const ConvCase (&cases)[N], uint32_t seed, bool packed) {
    for (const ConvCase& k : cases) {
        const Blob in = random_blob({k.c, k.h, k.w}, seed++);
        const int wsize = k.outc * (k.c / k.group) * k.kw * k.kh;
        const std::vector<float> wt = qvtest::random_values(wsize, seed++),
                                 bias = qvtest::random_values(k.outc, seed++);
        const float a0 = k.act == 3 ? -0.3f : k.act == 6 ? 0.2f : 0.1f, a1 = k.act == 3 ? 0.4f : 0.5f;
        std::ostringstream p;
        p << "0=" << k.outc << " 1=" << k.kw << " 11=" << k.kh << " 2=" << k.dil << " 3=" << k.sw << " 13=" << k.sh
          << " 4=" << k.pl << " 15=" << k.pr << " 14=" << k.pt << " 16=" << k.pb << " 5=1 6=" << wsize << " "
          << activation_params(k.act, a0, a1);
        if (k.group > 1) p << " 7=" << k.group;
        const std::string type = k.group > 1 ? "ConvolutionDepthWise" : "Convolution";
        const Blob got = run1(type, p.str(), {in}, Weights().tagged(wt).raw(bias), packed);
        expect_near(got, conv_reference(in, k, wt, bias, a0, a1), (packed ? "packed " : "") + type + " " + p.str());
    }
}

TEST(Layers, Convolution) {
    const ConvCase cases[] = {
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},               // single value
        {5, 7, 9, 7, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},               // 1x1, row and column tails
        {8, 12, 20, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 2},            // 1x1, whole tiles
        {3, 9, 11, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 3},              // 1x1, 3 to 3 channels (a colour transform)
        {4, 5, 7, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},               // 1x1, 4 to 2 channels, a pixel tail
        {3, 9, 11, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 3},             // 3x3 same size
        {3, 9, 11, 8, 3, 3, 1, 2, 2, 0, 2, 1, 0, 1, 4},              // stride 2, uneven pads
        {4, 10, 13, 6, 3, 3, 2, 1, 1, 2, 2, 2, 2, 1, 5},             // dilation 2
        {2, 8, 8, 5, 5, 3, 1, 1, 2, 2, 1, 0, 3, 1, 6},               // 5x3 kernel, different strides
        {3, 8, 10, 4, 3, 3, 1, 2, 2, -233, -233, -233, -233, 1, 1},  // SAME_UPPER
        {3, 7, 9, 4, 4, 4, 1, 2, 2, -234, -234, -234, -234, 1, 0},   // SAME_LOWER
        {6, 5, 7, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 1},               // two groups
        {7, 11, 9, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 7, 1},              // depthwise 3x3
        {5, 12, 17, 5, 3, 3, 1, 2, 2, 1, 1, 1, 1, 5, 3},             // depthwise 3x3 stride 2
        {4, 9, 8, 4, 3, 3, 1, 2, 2, 0, 1, 0, 1, 4, 0},               // depthwise stride 2, right/bottom pad
        {3, 9, 10, 3, 5, 5, 2, 1, 1, 4, 4, 4, 4, 3, 2},              // depthwise 5x5 dilated
        {2, 1, 1, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},               // kernel larger than the input
        {16, 9, 13, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},            // 3x3 stride 1, many channels, odd output sizes
        {9, 6, 7, 10, 3, 3, 1, 1, 1, 0, 0, 0, 0, 1, 6},              // the same without padding
        {8, 3, 3, 8, 3, 3, 1, 1, 1, 0, 0, 0, 0, 1, 0},               // a single output value
        {3, 5, 24, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 3, 1},              // depthwise, 8-wide runs touching both edges
        {2, 6, 10, 2, 3, 3, 1, 1, 1, 0, 0, 0, 0, 2, 0},              // depthwise, no pad, a short last run
        {2, 7, 31, 2, 3, 3, 1, 2, 2, 1, 1, 1, 1, 2, 2},              // depthwise stride 2, a run ending at the row end
        {2, 6, 19, 2, 3, 3, 1, 1, 1, 2, 2, 2, 2, 2, 1},              // depthwise, pads wider than the window
        {2, 3, 73, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 1},              // depthwise, wide rows read in place
        {2, 7, 145, 2, 3, 3, 1, 2, 2, 1, 1, 1, 1, 2, 0},  // the same at stride 2, a run ending at the row end
        {8, 11, 35, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 3x3, tile blocks across tile rows
        {8, 5, 131, 8, 3, 3, 1, 1, 1, 1, 0, 1, 0, 1, 0},  // 3x3, one tile row wider than a block
        // 3x3 stride 1 with as many outputs as inputs: 4x4 tiles on large planes
        {16, 29, 39, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // odd sizes, part tiles at both edges
        {16, 30, 70, 20, 3, 3, 1, 1, 1, 0, 2, 1, 0, 1, 6},  // uneven pads, several tile blocks
        {16, 3, 3, 16, 3, 3, 1, 1, 1, 0, 0, 0, 0, 1, 0},    // one output value
        // 3x3 over at most 4 input channels to at most 16 outputs (direct form)
        {3, 17, 23, 8, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1},            // a first layer: 3 -> 8, stride 2, ReLU
        {3, 16, 40, 13, 3, 3, 1, 2, 2, 0, 1, 0, 1, 1, 0},           // 13 outputs (a part group), right/bottom pad
        {1, 9, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},              // 1 channel, a plane narrower than one run
        {4, 7, 33, 12, 3, 3, 1, 1, 1, 2, 0, 0, 2, 1, 6},            // 4 channels, uneven pads wider than 1
        {2, 6, 9, 9, 3, 3, 1, 2, 2, -233, -233, -233, -233, 1, 3},  // SAME_UPPER, stride 2, odd width
        {3, 5, 4, 16, 3, 3, 1, 2, 2, 3, 3, 3, 3, 1, 2},             // pads wider than the input
        {3, 3, 3, 16, 3, 3, 1, 1, 1, 0, 0, 0, 0, 1, 4},             // a single output value per channel
        {3, 5, 112, 16, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 0},           // 3 -> 16 at stride 2, rows of 56 outputs
        {2, 4, 64, 11, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},            // rows of 64 outputs
        // SAME with a negative pad along the width: it cuts a column
        {2, 4, 21, 3, 2, 2, 1, 3, 3, -234, -234, -234, -234, 1, 0},  // the first (the output shifts)
        {2, 4, 21, 3, 2, 2, 1, 3, 3, -233, -233, -233, -233, 1, 0},  // the last
        {3, 5, 22, 3, 2, 2, 1, 3, 3, -234, -234, -234, -234, 3, 1},  // depthwise, two columns
        {2, 4, 22, 2, 2, 2, 1, 3, 3, -234, -234, -234, -234, 1, 0},  // no axis pads: nothing cut
        // SAME markers on some pads only name no rule: those pads are 0
        {1, 4, 4, 1, 3, 3, 1, 1, 1, 0, -233, -233, -233, 1, 0},     // all but the left: unpadded, 2x2
        {2, 5, 6, 3, 3, 3, 1, 2, 2, -233, 0, 0, 0, 1, 1},           // the left only
        {2, 6, 5, 3, 3, 3, 1, 1, 1, 0, -234, 0, -234, 1, 0},        // the right and bottom only
        {2, 6, 7, 2, 3, 3, 1, 1, 1, -233, -234, -233, -234, 1, 0},  // both markers: unpadded
        {2, 5, 6, 3, 3, 3, 1, 1, 1, 1, -233, 1, 1, 1, 0},           // beside a positive pad
        {3, 5, 7, 3, 3, 3, 1, 2, 2, -233, 0, 0, 0, 3, 1},           // depthwise, the left only
        {3, 7, 9, 3, 3, 3, 1, 1, 1, 0, -233, 0, -233, 3, 2},        // depthwise, the right and bottom only
        {3, 7, 9, 3, 3, 3, 1, 1, 1, -233, -233, -233, -233, 3, 0},  // depthwise, all four
    };
    expect_conv_cases(cases, 1, false);
}

// The packed kernels (channels in packs of 8) against the same reference:
// 1x1 products with whole and part pixel tiles and an odd number of output
// packs, depthwise windows of every size, stride and padding, and channel
// counts that stay unpacked.
TEST(Layers, ConvolutionPacked) {
    const ConvCase cases[] = {
        {8, 1, 1, 8, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},               // 1x1, one pixel
        {16, 7, 9, 24, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},             // 1x1, 3 output packs, tile tails
        {24, 5, 13, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 2},            // 1x1, 65 pixels
        {8, 11, 11, 40, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 6},            // 1x1, 5 output packs over 121 pixels
        {16, 3, 5, 12, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},             // 1x1 to 12 outputs: stays unpacked
        {12, 4, 6, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},             // 12 inputs: unpacked in, packed after
        {3, 17, 23, 32, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 3},            // a first layer: plain input, packed output
        {5, 6, 7, 40, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1},              // plain input, 5 output packs
        {16, 9, 7, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},             // 3x3 stride 1 (Winograd), part tiles
        {16, 9, 11, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},            // 3x3 stride 1, outputs for the wide kernels only
        {8, 13, 17, 40, 3, 3, 1, 1, 1, 0, 2, 1, 0, 1, 2},            // 3x3 stride 1, 5 output packs, uneven pads
        {24, 30, 23, 16, 3, 3, 1, 1, 1, 2, 2, 2, 2, 1, 3},           // 3x3 stride 1, several runs of tiles
        {12, 9, 9, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},             // 3x3 stride 1, 12 inputs: stays unpacked
        {16, 9, 9, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},             // 3x3 stride 1, 12 outputs: stays unpacked
        {16, 9, 13, 24, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1},            // 3x3 stride 2, padded copy, tile tails
        {8, 11, 20, 16, 3, 3, 1, 2, 2, 0, 1, 0, 1, 1, 0},            // 3x3 stride 2, right/bottom pad only
        {8, 6, 9, 8, 5, 3, 1, 1, 2, 2, 1, 0, 3, 1, 6},               // 5x3 kernel, different strides
        {16, 10, 13, 8, 3, 3, 2, 1, 1, 2, 2, 2, 2, 1, 5},            // dilation 2
        {8, 7, 9, 16, 3, 3, 1, 2, 2, -233, -233, -233, -233, 1, 1},  // SAME_UPPER
        {16, 9, 11, 16, 1, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1},            // 1x1 stride 2
        {8, 5, 6, 8, 1, 1, 1, 1, 1, 1, 0, 2, 1, 1, 0},               // 1x1 with pads
        {16, 13, 13, 40, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},           // 1x1 with pads, wide blocks over the padded plane
        {8, 2, 1, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},               // a kernel larger than the input
        {8, 1, 1, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 8, 1},               // depthwise 3x3 on one pixel
        {8, 5, 7, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 8, 1},               // depthwise 3x3 stride 1
        {16, 9, 12, 16, 3, 3, 1, 2, 2, 0, 1, 1, 0, 16, 3},           // depthwise 3x3 stride 2, uneven pads
        {24, 13, 6, 24, 3, 3, 1, 2, 2, 1, 1, 1, 1, 24, 0},           // depthwise 3x3 stride 2, 3 packs
        {8, 3, 3, 8, 3, 3, 1, 1, 1, 0, 0, 0, 0, 8, 2},               // depthwise, a single output value
        {8, 6, 19, 8, 3, 3, 1, 1, 1, 2, 2, 2, 2, 8, 1},              // depthwise, pads wider than the window
        {16, 11, 10, 16, 5, 5, 1, 1, 1, 2, 2, 2, 2, 16, 1},          // depthwise 5x5 stride 1
        {8, 12, 9, 8, 5, 5, 1, 2, 2, 2, 1, 2, 1, 8, 6},              // depthwise 5x5 stride 2
        {16, 7, 7, 16, 7, 7, 1, 1, 1, 0, 0, 0, 0, 16, 0},            // depthwise 7x7 to one pixel (global)
        {8, 9, 10, 8, 3, 3, 2, 1, 1, 2, 2, 2, 2, 8, 1},              // depthwise dilated
        {8, 8, 10, 8, 3, 3, 1, 2, 2, -233, -233, -233, -233, 8, 1},  // depthwise SAME_UPPER
        {8, 4, 21, 16, 2, 2, 1, 3, 3, -234, -234, -234, -234, 1, 1},    // SAME cutting the first column
        {16, 5, 22, 16, 2, 2, 1, 3, 3, -234, -234, -234, -234, 16, 0},  // depthwise, cutting two
        {12, 7, 9, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 12, 1},               // 12 channels: stays unpacked
        // SAME markers on some pads only: those pads are 0
        {8, 6, 7, 16, 3, 3, 1, 1, 1, 0, -233, 0, -233, 1, 1},  // the right and bottom only
        {16, 9, 13, 8, 3, 3, 1, 2, 2, -234, 0, 0, 0, 1, 0},    // the left only, stride 2
        {8, 6, 7, 8, 3, 3, 1, 2, 2, -233, 0, 0, 0, 8, 0},      // depthwise, the left only
        {8, 6, 7, 8, 3, 3, 1, 1, 1, 0, -234, 0, -234, 8, 1},   // depthwise, the right and bottom only
    };
    expect_conv_cases(cases, 100, true);
}

// Convolutions that prepared only their packed kernels (3x3 stride 1, 1x1,
// 3x3 stride 2) still compute the right values when the net's options turn
// the packed layout off after load, and plain blobs reach them.
TEST(Layers, ConvolutionPackedOnlyTakesPlainBlobs) {
    const char* text =
        "7767517\n4 4\nInput in 0 1 in0\n"
        "Convolution c3 1 1 in0 a 0=16 1=3 4=1 5=1 6=2304 9=1\n"
        "Convolution c1 1 1 a b 0=24 1=1 5=1 6=384\n"
        "Convolution s2 1 1 b out0 0=16 1=3 3=2 4=1 5=1 6=3456 9=1\n";
    Weights w;
    uint32_t seed = 300;
    for (const size_t n : {2304, 16, 384, 24, 3456, 16}) {
        const std::vector<float> v = qvtest::random_values(n, seed++);
        if (n > 24)
            w.tagged(v);
        else
            w.raw(v);
    }
    const Blob in = random_blob({16, 11, 13}, seed++);
    std::vector<Blob> results;
    for (const bool later : {false, true}) {
        ncnn::Net net;
        net.opt.use_packing_layout = later;
        ASSERT_EQ(net.load_param_mem(text), 0);
        std::vector<unsigned char> bytes = w.bytes;
        bytes.resize(bytes.size() + 4, 0);
        ASSERT_EQ(net.load_model(bytes.data()), static_cast<int>(w.bytes.size()));
        net.opt.use_packing_layout = false;
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in0", qvtest::make_mat(in.shape, in.v));
        ncnn::Mat m;
        ASSERT_EQ(ex.extract("out0", m), 0);
        results.push_back({{m.c, m.h, m.w}, qvtest::plane_values(m)});
    }
    expect_near(results[1], results[0], "packed kernels on plain blobs");
}

struct DeconvCase {
    int c, h, w, outc, k, dil, s, pl, pr, pt, pb, opad, outw, outh, group, act;
};

TEST(Layers, Deconvolution) {
    const DeconvCase cases[] = {
        {3, 4, 5, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {2, 3, 3, 3, 4, 1, 2, 1, 1, 1, 1, 0, 0, 0, 1, 1},
        {4, 5, 4, 4, 3, 2, 1, 1, 0, 0, 2, 1, 0, 0, 4, 1},               // depthwise, dilated, output pad
        {3, 4, 6, 3, 3, 1, 2, -233, -233, -233, -233, 0, 12, 8, 3, 2},  // SAME_UPPER to a given size
        {4, 3, 5, 6, 2, 1, 2, -234, -234, -234, -234, 0, 9, 5, 2, 0},   // SAME_LOWER, two groups
        {1, 1, 1, 2, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        // depthwise over 8 and 16 channels also run packed
        {16, 6, 5, 16, 4, 1, 2, 1, 1, 1, 1, 0, 0, 0, 16, 1},             // 4x4 stride 2, one pixel cut per side
        {8, 5, 7, 8, 3, 2, 1, 1, 0, 0, 2, 1, 0, 0, 8, 0},                // dilated, output pad, uneven cut
        {8, 4, 6, 8, 3, 1, 3, -233, -233, -233, -233, 0, 17, 11, 8, 2},  // stride 3, SAME_UPPER to a given size
        // several tiles of the products: rows of stride steps split across
        // tiles, pairs of columns cut at either end, a ReLU-less activation
        {20, 9, 21, 14, 4, 1, 2, 1, 2, 1, 0, 1, 0, 0, 1, 4},  // 4x4 stride 2, uneven cut, output pad
        {13, 7, 5, 11, 6, 1, 3, 2, 3, 4, 1, 0, 0, 0, 1, 1},   // 6x6 stride 3
        {9, 6, 17, 7, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 2},    // 3x3 stride 1
        {12, 5, 19, 10, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0},  // 2x2 stride 2, two groups
        // SAME markers cut to the output size when any pad carries one
        // (-233 before -234) and no pad is positive; an output height of -1
        // is left out of the file (it is then the width)
        {2, 3, 3, 2, 3, 1, 2, 0, -233, 0, -233, 0, 5, 5, 1, 0},          // right and bottom: 7x7 cut to 5x5
        {2, 3, 3, 2, 3, 1, 2, 0, -233, 0, -233, 0, 0, 0, 1, 0},          // the same without an output size: 7x7
        {3, 4, 5, 2, 3, 1, 2, -234, 0, 0, 0, 0, 8, -1, 1, 1},            // the left only, the width alone given
        {2, 3, 3, 2, 3, 1, 2, -234, -233, 0, 0, 0, 6, 6, 1, 0},          // both markers: upper
        {2, 3, 4, 3, 3, 1, 2, 1, -233, 1, 0, 0, 6, 6, 1, 0},             // beside a positive pad: explicit
        {2, 3, 4, 3, 3, 1, 2, 0, 0, 0, 0, 0, 6, 6, 1, 0},                // a size without a marker cuts nothing
        {8, 6, 6, 8, 3, 1, 3, -233, -233, -233, -233, 0, 15, -1, 8, 1},  // all four, the width alone given
        {8, 5, 7, 8, 4, 1, 2, 0, -234, 0, -234, 0, 13, 9, 8, 1},         // depthwise, right and bottom
        {8, 5, 7, 8, 4, 1, 2, -233, 0, 0, 0, 0, 0, 0, 8, 0},             // depthwise, the left, no size
    };
    uint32_t seed = 100;
    for (const DeconvCase& k : cases) {
        const Blob in = random_blob({k.c, k.h, k.w}, seed++);
        const int incg = k.c / k.group, outg = k.outc / k.group;
        const int wsize = k.outc * incg * k.k * k.k;
        const std::vector<float> wt = qvtest::random_values(wsize, seed++),
                                 bias = qvtest::random_values(k.outc, seed++);
        const int ext = k.dil * (k.k - 1) + 1;
        const int fw = (k.w - 1) * k.s + ext + k.opad, fh = (k.h - 1) * k.s + ext + k.opad;
        Blob full = zeros({k.outc, fh, fw});
        for (int p = 0; p < k.outc; p++) {
            for (int y = 0; y < fh; y++)
                for (int x = 0; x < fw; x++) full.at(p, y, x) = bias[p];
            for (int qi = 0; qi < incg; qi++)
                for (int y = 0; y < k.h; y++)
                    for (int x = 0; x < k.w; x++)
                        for (int ky = 0; ky < k.k; ky++)
                            for (int kx = 0; kx < k.k; kx++)
                                full.at(p, y * k.s + ky * k.dil, x * k.s + kx * k.dil) +=
                                    wt[((static_cast<size_t>(p) * incg + qi) * k.k + ky) * k.k + kx] *
                                    in.at(p / outg * incg + qi, y, x);
        }
        int l = std::max(k.pl, 0), r = std::max(k.pr, 0), t = std::max(k.pt, 0), b = std::max(k.pb, 0);
        const int pads[4] = {k.pl, k.pr, k.pt, k.pb}, outh = k.outh < 0 ? k.outw : k.outh;
        const bool upper = std::count(pads, pads + 4, -233) > 0, lower = std::count(pads, pads + 4, -234) > 0;
        if (l + r + t + b == 0 && k.outw > 0 && outh > 0 && (upper || lower)) {
            const int wc = fw - k.outw, hc = fh - outh;
            l = upper ? wc / 2 : wc - wc / 2, r = wc - l;
            t = upper ? hc / 2 : hc - hc / 2, b = hc - t;
        }
        Blob ref = zeros({k.outc, fh - t - b, fw - l - r});
        for (int p = 0; p < k.outc; p++)
            for (int y = 0; y < ref.h(); y++)
                for (int x = 0; x < ref.w(); x++) ref.at(p, y, x) = activate(full.at(p, y + t, x + l), k.act, 0.f, 0.f);
        std::ostringstream p;
        p << "0=" << k.outc << " 1=" << k.k << " 2=" << k.dil << " 3=" << k.s << " 4=" << k.pl << " 15=" << k.pr
          << " 14=" << k.pt << " 16=" << k.pb << " 18=" << k.opad << " 20=" << k.outw << " 5=1 6=" << wsize
          << " 9=" << k.act;
        if (k.outh >= 0) p << " 21=" << k.outh;
        if (k.group > 1) p << " 7=" << k.group;
        const std::string type = k.group > 1 ? "DeconvolutionDepthWise" : "Deconvolution";
        expect_near(run1(type, p.str(), {in}, Weights().tagged(wt).raw(bias)), ref, type + " " + p.str());
        if (k.group == k.c && k.outc == k.c && k.c % 8 == 0)
            expect_near(run1(type, p.str(), {in}, Weights().tagged(wt).raw(bias), true), ref,
                        "packed " + type + " " + p.str());
    }
}

// The convolution family on a vector or a matrix, against values worked out
// by hand: a 1-D blob of w values and a 2-D blob of w x h are one channel
// of w x 1 (padded along its width only) and w x h (padded and strided as
// such), the output 3-D; a 1x1
// Convolution whose weights take as many inputs as the vector holds is the
// fully connected product over it, its pads and strides unread, the output
// a vector. Inputs the layers cannot read are refused with the reason.
TEST(Layers, ConvolutionFamilyOnVectorsAndMatrices) {
    auto iota = [](std::vector<int> shape) {
        Blob b = zeros(shape);
        for (size_t i = 0; i < b.v.size(); i++) b.v[i] = static_cast<float>(i);
        return b;
    };
    std::vector<float> box_and_centre(9, 1.f);
    for (int i = 0; i < 9; i++) box_and_centre.push_back(i == 4 ? 1.f : 0.f);
    const struct {
        const char* what;
        const char* type;
        const char* params;
        Blob in;
        Blob want;
        Weights weights;
    } cases[] = {
        {"1x1 product over a vector, pads and stride unread",
         "Convolution",
         "0=2 1=1 3=2 4=1 5=1 6=6 9=1",
         {{3}, {1, 2, 3}},
         {{2}, {14.5f, 0}},
         Weights().tagged({1, 2, 3, 0.5f, -1, 0}).raw({0.5f, -1})},
        {"1x1 product over one value",
         "Convolution",
         "0=2 1=1 6=2",
         {{1}, {3}},
         {{2}, {6, -3}},
         Weights().tagged({2, -1})},
        {"1x1 over a vector of one input channel, stride 2",
         "Convolution",
         "0=2 1=1 3=2 6=2",
         iota({4}),
         {{2, 1, 2}, {0, 4, 0, -2}},
         Weights().tagged({2, -1})},
        {"1x1 depthwise type over one value: one channel",
         "ConvolutionDepthWise",
         "0=2 1=1 6=2 7=1",
         {{1}, {3}},
         {{2, 1, 1}, {6, -3}},
         Weights().tagged({2, -1})},
        {"3 x 1 window along a vector",
         "Convolution",
         "0=1 1=3 11=1 6=3",
         iota({5}),
         {{1, 1, 3}, {3, 6, 9}},
         Weights().tagged({1, 1, 1})},
        {"3x3 over a padded matrix",
         "Convolution",
         "0=2 1=3 4=1 6=18",
         iota({3, 3}),
         {{2, 3, 3}, {8, 15, 12, 21, 36, 27, 20, 33, 24, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
         Weights().tagged(box_and_centre)},
        {"2x2 depthwise type over a matrix",
         "ConvolutionDepthWise",
         "0=1 1=2 6=4 7=1",
         iota({2, 3}),
         {{1, 1, 2}, {4, 6}},
         Weights().tagged({1, 0, 0, 1})},
        {"2x2 transposed over a vector",
         "Deconvolution",
         "0=1 1=2 6=4",
         {{2}, {1, 2}},
         {{1, 2, 3}, {1, 4, 4, 3, 10, 8}},
         Weights().tagged({1, 2, 3, 4})},
        {"1x1 transposed over a matrix, stride 2",
         "Deconvolution",
         "0=1 1=1 3=2 5=1 6=1",
         {{2, 2}, {1, 2, 3, 4}},
         {{1, 3, 3}, {2.5f, 0.5f, 4.5f, 0.5f, 0.5f, 0.5f, 6.5f, 0.5f, 8.5f}},
         Weights().tagged({2}).raw({0.5f})},
        {"2x2 grouped transposed type over a matrix",
         "DeconvolutionDepthWise",
         "0=1 1=2 6=4 7=1",
         {{1, 1}, {5}},
         {{1, 2, 2}, {5, 10, 15, 20}},
         Weights().tagged({1, 2, 3, 4})},
    };
    for (const auto& c : cases) expect_near(run1(c.type, c.params, {c.in}, c.weights), c.want, c.what, 1e-6);

    const struct {
        const char* type;
        const char* params;
        Blob in;
        int weights;
        const char* reason;
    } refused[] = {
        {"Convolution", "0=2 1=1 6=6", iota({4}), 6,
         "the input has 1 channel (a 1-D input is one channel of w x 1); the weights (6=) take 3"},
        {"Convolution", "0=2 1=1 6=6", iota({1, 3}), 6,
         "the input has 1 channel (a 2-D input is one channel of w x h); the weights (6=) take 3"},
        {"ConvolutionDepthWise", "0=2 1=3 6=18 7=2", iota({3, 3}), 18,
         "the input has 1 channel (a 2-D input is one channel of w x h); the weights (6=) take 2: 2 groups (7=) of 1"},
        {"DeconvolutionDepthWise", "0=2 1=3 6=18 7=2", iota({3}), 18,
         "the input has 1 channel (a 1-D input is one channel of w x 1); the weights (6=) take 2: 2 groups (7=) of 1"},
        {"Convolution", "0=1 1=3 6=9", iota({5}), 9,
         "the window of 3 x 3 (kernel 1=, 11= dilated by 2=, 12=) does not fit the input plane of 5 x 1 padded by 0, "
         "0, 0, 0"},
        // no rows of pads above and below the one row
        {"Convolution", "0=1 1=3 4=1 6=9", iota({2}), 9,
         "does not fit the input plane of 2 x 1 padded by 1, 1, 0, 0 (left, right, top, bottom) (a 1-D input is "
         "padded along its width only)"},
        {"Deconvolution", "0=1 1=1 4=1 6=1", iota({1}), 1,
         "cutting 1, 1, 1, 1 (left, right, top, bottom: the pads 4=, 15=, 14=, 16= or the output size 20=, 21=) from "
         "the full output of 1 x 1 leaves nothing"},
    };
    for (const auto& r : refused) {
        const std::string text =
            qvtest::paramText({"Input in 0 1 in", std::string(r.type) + " layer 1 1 in out " + r.params});
        Weights w = Weights().tagged(std::vector<float>(r.weights, 1.f));
        w.bytes.resize(w.bytes.size() + 4, 0);
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(text.c_str()), 0) << text;
        ASSERT_GT(net.load_model(w.bytes.data()), 0) << text;
        std::ostringstream log;
        const auto previous = spdlog::default_logger();
        spdlog::set_default_logger(qvtest::makeLogger(log, spdlog::level::info));
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in", qvtest::make_mat(r.in.shape, r.in.v));
        ncnn::Mat out;
        const int ret = ex.extract("out", out);
        spdlog::set_default_logger(previous);
        EXPECT_NE(ret, 0) << text;
        EXPECT_NE(log.str().find(std::string("layer layer (") + r.type + ")"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find(r.reason), std::string::npos) << log.str();
    }
}

// Every form the layers choose (direct, Winograd, matrix products, packed
// outputs, depthwise, transposed) reads a matrix or a vector as the one
// channel it is: the values of the 3-D blob of one channel, plain and
// packed. A vector's one row is padded along its width only: it computes
// what the one channel does without its top and bottom pads (`row`), and a
// window taller than the row (no `row`) is refused (see
// ConvolutionFamilyOnVectorsAndMatrices).
TEST(Layers, ConvolutionFamilyTakesAMatrixAsOneChannel) {
    const struct {
        const char* type;
        const char* params;
        int weights, bias;
        const char* row;
    } forms[] = {
        {"Convolution", "0=16 1=3 4=1 5=1 6=144 9=1", 144, 16, nullptr},
        {"Convolution", "0=8 1=3 3=2 4=-233 5=1 6=72", 72, 8, nullptr},
        {"Convolution", "0=6 1=5 3=2 4=2 5=1 6=150", 150, 6, nullptr},
        {"Convolution", "0=8 1=1 5=1 6=8", 8, 8, "0=8 1=1 5=1 6=8"},
        {"Convolution", "0=3 1=3 2=2 4=2 5=1 6=27", 27, 3, nullptr},
        {"Convolution", "0=16 1=3 11=1 4=1 5=1 6=48 9=1", 48, 16, "0=16 1=3 11=1 4=1 14=0 16=0 5=1 6=48 9=1"},
        {"ConvolutionDepthWise", "0=1 1=3 4=1 5=1 6=9 7=1", 9, 1, nullptr},
        {"ConvolutionDepthWise", "0=4 1=3 3=2 4=1 5=1 6=36 7=1", 36, 4, nullptr},
        {"ConvolutionDepthWise", "0=1 1=5 11=1 3=2 4=2 5=1 6=5 7=1", 5, 1,
         "0=1 1=5 11=1 3=2 4=2 14=0 16=0 5=1 6=5 7=1"},
        {"Deconvolution", "0=8 1=4 3=2 4=1 5=1 6=128", 128, 8, "0=8 1=4 3=2 4=1 5=1 6=128"},
        {"Deconvolution", "0=3 1=3 2=2 5=1 6=27", 27, 3, "0=3 1=3 2=2 5=1 6=27"},
        {"DeconvolutionDepthWise", "0=1 1=3 3=2 5=1 6=9 7=1", 9, 1, "0=1 1=3 3=2 5=1 6=9 7=1"},
    };
    const std::vector<std::vector<int>> shapes = {{7, 9}, {1, 11}, {13, 21}, {3, 40}, {17}, {6}};
    uint32_t seed = 700;
    for (const auto& f : forms)
        for (const std::vector<int>& shape : shapes) {
            if (shape.size() == 1 && !f.row) continue;
            const Blob in = random_blob(shape, seed++);
            const Blob one_channel{{1, in.h(), in.w()}, in.v};
            const uint32_t weight_seed = seed++;
            const uint32_t bias_seed = seed++;
            const Weights w = Weights()
                                  .tagged(qvtest::random_values(f.weights, weight_seed))
                                  .raw(qvtest::random_values(f.bias, bias_seed));
            for (const bool packed : {false, true}) {
                const std::string what = std::string(packed ? "packed " : "") + f.type + " " + f.params + " on " +
                                         std::to_string(shape.size()) + "-D " + std::to_string(in.w());
                expect_near(run1(f.type, f.params, {in}, w, packed),
                            run1(f.type, shape.size() == 1 ? f.row : f.params, {one_channel}, w, packed), what, 1e-6);
            }
        }
}

struct PoolCase {
    int type, c, h, w, k, s, pl, pr, pt, pb, mode, include_pad;
};

TEST(Layers, Pooling) {
    const PoolCase cases[] = {
        {0, 3, 7, 9, 3, 2, 0, 0, 0, 0, 0, 0},  // ceil mode adds a tail
        {1, 3, 7, 9, 3, 2, 1, 1, 1, 1, 0, 0},  // average, pads excluded
        {1, 2, 7, 9, 3, 2, 1, 1, 1, 1, 0, 1},  // average, pads counted
        {0, 2, 8, 8, 2, 2, 0, 0, 0, 0, 1, 0},  // valid
        {1, 2, 5, 6, 3, 2, 0, 0, 0, 0, 2, 0},  // SAME_UPPER
        {0, 2, 5, 6, 4, 3, 0, 0, 0, 0, 3, 0},  // SAME_LOWER
        {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0},
        {1, 2, 6, 5, 3, 1, 2, 0, 1, 2, 1, 1},  // uneven pads
        // 8 and 16 channels also run packed
        {0, 8, 7, 9, 3, 2, 1, 1, 1, 1, 0, 0},
        {1, 16, 6, 5, 3, 1, 2, 0, 1, 2, 1, 1},
        {1, 8, 9, 7, 2, 2, 0, 1, 0, 1, 0, 1},
        // plain and packed, most windows inside the plane (vector code), the
        // edges apart
        {1, 3, 10, 37, 2, 2, 0, 0, 0, 0, 1, 0},   // average 2x2 stride 2 (halving), a tail
        {0, 2, 9, 40, 2, 2, 1, 1, 1, 1, 0, 0},    // max 2x2 stride 2, padded
        {1, 2, 8, 13, 3, 2, 1, 1, 1, 1, 0, 1},    // average 3x3, pads counted
        {0, 2, 15, 41, 3, 2, 0, 0, 0, 0, 0, 0},   // max 3x3 stride 2, ceil mode
        {1, 2, 7, 30, 3, 1, 1, 1, 1, 1, 0, 0},    // average 3x3 stride 1, pads excluded
        {0, 16, 13, 17, 3, 2, 0, 0, 0, 0, 0, 0},  // max, ceil mode
        {1, 8, 11, 14, 3, 1, 1, 1, 2, 0, 0, 1},   // average, pads counted
        {1, 8, 12, 10, 2, 2, 1, 0, 0, 0, 0, 0},   // average, pads excluded
        // SAME, average: the SAME padding counts, the pads the file names do not
        {1, 2, 5, 7, 3, 2, 0, 0, 0, 0, 3, 0},
        {1, 8, 7, 6, 3, 2, 1, 1, 1, 1, 2, 0},
        {1, 2, 9, 12, 3, 1, 0, 0, 0, 0, 2, 1},
        // SAME whose windows fall short of the width's end leaves it whole
        {0, 2, 4, 21, 2, 3, 0, 0, 0, 0, 3, 0},
        {1, 8, 4, 21, 2, 3, 0, 0, 0, 0, 3, 1},
        {1, 2, 4, 21, 2, 3, 0, 0, 0, 0, 2, 0},
        // windows of padding only average to 0
        {1, 2, 1, 1, 2, 3, 1, 1, 1, 1, 0, 0},
        // pads as wide as the window or wider: windows of padding only
        {0, 2, 3, 4, 1, 1, 2, 2, 2, 2, 1, 0},
        {1, 8, 3, 4, 2, 2, 3, 1, 2, 3, 1, 0},
        {0, 8, 2, 3, 2, 1, 2, 3, 3, 2, 0, 0},
        {1, 2, 2, 2, 1, 2, 1, 2, 2, 1, 0, 1},
        // SAME markers as pads beside a SAME mode keep nothing from the count
        {1, 2, 5, 7, 3, 2, -233, -233, -233, -233, 2, 0},  // all four
        {1, 2, 6, 7, 3, 2, -234, 0, 0, 0, 3, 0},           // the left only
        {1, 8, 7, 6, 3, 2, 0, -233, 0, -233, 2, 0},        // the right and bottom only
    };
    uint32_t seed = 200;
    for (const PoolCase& k : cases) {
        const Blob in = random_blob({k.c, k.h, k.w}, seed++);
        int pl = k.pl, pr = k.pr, pt = k.pt, pb = k.pb;
        if (k.mode == 0) {
            if ((k.w + pl + pr - k.k) % k.s) pr += k.s - (k.w + pl + pr - k.k) % k.s;
            if ((k.h + pt + pb - k.k) % k.s) pb += k.s - (k.h + pt + pb - k.k) % k.s;
        }
        if (k.mode >= 2) same_pads(k.w, k.h, k.k, k.k, k.s, k.s, k.mode == 2 ? -233 : -234, pl, pr, pt, pb);
        const int outw = (k.w + pl + pr - k.k) / k.s + 1, outh = (k.h + pt + pb - k.k) / k.s + 1;
        Blob ref = zeros({k.c, outh, outw});
        for (int q = 0; q < k.c; q++)
            for (int y = 0; y < outh; y++)
                for (int x = 0; x < outw; x++) {
                    float mx = -FLT_MAX, sum = 0.f;
                    int n = 0, counted = 0;
                    for (int ky = 0; ky < k.k; ky++)
                        for (int kx = 0; kx < k.k; kx++) {
                            const int iy = y * k.s + ky - pt, ix = x * k.s + kx - pl;
                            // counted: the whole window, or without the pads the file names
                            // (the SAME padding counts); an average sums what it counts
                            const bool counts =
                                k.include_pad || (iy + pt >= k.pt && iy < k.h + pb - k.pb && ix + pl >= k.pl &&
                                                  ix < k.w + pr - k.pr && (k.mode >= 2 || (iy < k.h && ix < k.w)));
                            counted += counts;
                            if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                            mx = std::max(mx, in.at(q, iy, ix));
                            if (counts) sum += in.at(q, iy, ix);
                            n++;
                        }
                    ref.at(q, y, x) = k.type == 0 ? mx : counted ? sum / counted : 0.f;
                }
        std::ostringstream p;
        p << "0=" << k.type << " 1=" << k.k << " 2=" << k.s << " 3=" << k.pl << " 14=" << k.pr << " 13=" << k.pt
          << " 15=" << k.pb << " 5=" << k.mode << " 6=" << k.include_pad;
        expect_near(run1("Pooling", p.str(), {in}), ref, p.str());
        if (k.c % 8 == 0) expect_near(run1("Pooling", p.str(), {in}, {}, true), ref, "packed " + p.str());
    }
    // global and adaptive forms
    const Blob in = random_blob({3, 5, 7}, 300);
    Blob gmax = zeros({3}), gavg = zeros({3});
    for (int q = 0; q < 3; q++) {
        gmax.v[q] = -FLT_MAX;
        for (int i = 0; i < 35; i++)
            gmax.v[q] = std::max(gmax.v[q], in.v[q * 35 + i]), gavg.v[q] += in.v[q * 35 + i] / 35.f;
    }
    expect_near(run1("Pooling", "0=0 4=1", {in}), gmax, "global max");
    expect_near(run1("Pooling", "0=1 4=1", {in}), gavg, "global average");
    const Blob adaptive = run1("Pooling", "0=1 7=1 8=1 18=1", {in});
    expect_near(adaptive, {{3, 1, 1}, gavg.v}, "adaptive to 1x1");
    // the same on 16 channels, packed
    const Blob in16 = random_blob({16, 5, 7}, 301);
    Blob gmax16 = zeros({16}), gavg16 = zeros({16});
    for (int q = 0; q < 16; q++) {
        gmax16.v[q] = -FLT_MAX;
        for (int i = 0; i < 35; i++)
            gmax16.v[q] = std::max(gmax16.v[q], in16.v[q * 35 + i]), gavg16.v[q] += in16.v[q * 35 + i] / 35.f;
    }
    expect_near(run1("Pooling", "0=0 4=1", {in16}, {}, true), gmax16, "packed global max");
    expect_near(run1("Pooling", "0=1 4=1", {in16}, {}, true), gavg16, "packed global average");
    {
        // a channel of -inf alone, packed, has -inf as its max; the -inf is
        // made by the convolution that packs (gain 2 on -FLT_MAX), which
        // would turn an -inf input into NaN (0 x -inf)
        std::vector<float> gain(256, 0.f);
        for (int i = 0; i < 16; i++) gain[i * 16 + i] = 2.f;
        Weights weights = Weights().tagged(gain);
        weights.bytes.resize(weights.bytes.size() + 4, 0);
        const std::string text = qvtest::paramText(
            {"Input in 0 1 in", "Convolution c 1 1 in packed 0=16 1=1 6=256", "Pooling p 1 1 packed out 0=0 4=1"});
        ncnn::Net net;
        net.opt.use_packing_layout = true;
        ASSERT_EQ(net.load_param_mem(text.c_str()), 0);
        ASSERT_GT(net.load_model(weights.bytes.data()), 0);
        Blob low16 = in16;
        std::fill(low16.v.begin() + 3 * 35, low16.v.begin() + 4 * 35, -FLT_MAX);
        Blob want = gmax16;
        for (float& v : want.v) v *= 2.f;
        want.v[3] = -INFINITY;
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in", qvtest::make_mat(low16.shape, low16.v));
        ncnn::Mat out;
        ASSERT_EQ(ex.extract("out", out), 0);
        expect_near({{16}, qvtest::plane_values(out)}, want, "packed global max of -inf");
    }
    expect_near(run1("Pooling", "0=1 7=1 8=1 18=1", {in16}, {}, true), {{16, 1, 1}, gavg16.v}, "packed adaptive");
    // adaptive bins: bin o of n over an axis of size s spans [o * s / n, ceil((o + 1) * s / n)); overlapping
    // bins, rows not a whole number of vectors, channels past a multiple of 8, outputs outnumbering inputs
    struct AdaptiveCase {
        int c, h, w, outh, outw;
    };
    for (const AdaptiveCase& k : {AdaptiveCase{3, 13, 13, 6, 6}, AdaptiveCase{10, 9, 20, 4, 11},
                                  AdaptiveCase{8, 56, 56, 7, 7}, AdaptiveCase{9, 3, 5, 6, 7}})
        for (int type = 0; type < 2; type++) {
            const Blob a = random_blob({k.c, k.h, k.w}, 302 + k.w);
            Blob ref = zeros({k.c, k.outh, k.outw});
            for (int q = 0; q < k.c; q++)
                for (int oy = 0; oy < k.outh; oy++)
                    for (int ox = 0; ox < k.outw; ox++) {
                        const int y0 = oy * k.h / k.outh, y1 = ((oy + 1) * k.h + k.outh - 1) / k.outh;
                        const int x0 = ox * k.w / k.outw, x1 = ((ox + 1) * k.w + k.outw - 1) / k.outw;
                        float mx = -FLT_MAX, sum = 0.f;
                        for (int y = y0; y < y1; y++)
                            for (int x = x0; x < x1; x++) mx = std::max(mx, a.at(q, y, x)), sum += a.at(q, y, x);
                        ref.at(q, oy, ox) = type == 0 ? mx : sum / static_cast<float>((y1 - y0) * (x1 - x0));
                    }
            std::ostringstream p;
            p << "0=" << type << " 7=1 8=" << k.outw << " 18=" << k.outh;
            expect_near(run1("Pooling", p.str(), {a}), ref, "adaptive " + p.str() + " on " + std::to_string(k.w));
        }
}

TEST(Layers, InnerProduct) {
    const Blob in3 = random_blob({3, 5, 5}, 400);  // channel padding inside the Mat
    const std::vector<float> wt = qvtest::random_values(7 * 75, 401), bias = qvtest::random_values(7, 402);
    Blob ref = zeros({7});
    for (int p = 0; p < 7; p++) {
        double s = bias[p];
        for (int i = 0; i < 75; i++) s += wt[p * 75 + i] * in3.v[i];
        ref.v[p] = activate(static_cast<float>(s), 1, 0, 0);
    }
    expect_near(run1("InnerProduct", "0=7 1=1 2=525 9=1", {in3}, Weights().tagged(wt).raw(bias)), ref,
                "flattened 3-D input");

    const Blob rows = random_blob({4, 6}, 403);
    const std::vector<float> w2 = qvtest::random_values(3 * 6, 404);
    Blob ref2 = zeros({4, 3});
    for (int y = 0; y < 4; y++)
        for (int p = 0; p < 3; p++)
            for (int i = 0; i < 6; i++) ref2.v[y * 3 + p] += w2[p * 6 + i] * rows.v[y * 6 + i];
    expect_near(run1("InnerProduct", "0=3 1=0 2=18", {rows}, Weights().tagged(w2)), ref2,
                "one output row per input row");

    // A matrix of one row takes the vector's path (its outputs shared out
    // over the threads) and gives exactly the row the matrix path gives.
    const Blob many = random_blob({3, 37}, 405);
    const Weights w5 = Weights().tagged(qvtest::random_values(5 * 37, 406)).raw(qvtest::random_values(5, 407));
    const Blob all = run1("InnerProduct", "0=5 1=1 2=185", {many}, w5);
    ASSERT_EQ(all.shape, (std::vector<int>{3, 5}));
    for (int y = 0; y < 3; y++) {
        const Blob row = {{1, 37}, std::vector<float>(many.v.begin() + y * 37, many.v.begin() + (y + 1) * 37)};
        const Blob one = run1("InnerProduct", "0=5 1=1 2=185", {row}, w5);
        ASSERT_EQ(one.shape, (std::vector<int>{1, 5})) << y;
        EXPECT_EQ(one.v, std::vector<float>(all.v.begin() + y * 5, all.v.begin() + (y + 1) * 5)) << y;
    }

    // The shape reaches the next layer: a Padding of one row at the bottom
    // pads a matrix and leaves a vector as it is.
    const std::string text = qvtest::paramText(
        {"Input in0 0 1 in0", "InnerProduct fc 1 1 in0 fc 0=2 2=8", "Padding pad 1 1 fc out0 1=1 5=9"});
    Weights wf = Weights().tagged({1, 1, 1, 1, 0.5f, -1, 0, 2});
    std::vector<unsigned char> bytes = wf.bytes;
    bytes.resize(bytes.size() + 4, 0);
    for (const std::vector<int>& shape : {std::vector<int>{1, 4}, std::vector<int>{4}}) {
        ncnn::Net net;
        ASSERT_EQ(net.load_param_mem(text.c_str()), 0);
        ASSERT_EQ(net.load_model(bytes.data()), static_cast<int>(wf.bytes.size()));
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in0", qvtest::make_mat(shape, {0, 1, 2, 3}));
        ncnn::Mat m;
        ASSERT_EQ(ex.extract("out0", m), 0);
        const std::vector<float> want = shape.size() == 2 ? std::vector<float>{6, 5, 9, 9} : std::vector<float>{6, 5};
        EXPECT_EQ(m.dims, static_cast<int>(shape.size()));
        EXPECT_EQ(qvtest::plane_values(m), want) << shape.size() << "-D input";
    }
}

// Every operation code on fixed operands, against values worked out apart
// from the runtime (numpy, float64 rounded to float32): a = {1.5, 0.5, 2,
// 3}, b = {0.75, 2, 1.25, 0.5}, and a with the scalar 0.75. b's first value
// is the scalar, so that the operand order shows in every column but the
// first.
TEST(Layers, BinaryOpEveryOperationCode) {
    const struct {
        int op;
        std::vector<float> with_b;       // op(a, b)
        std::vector<float> with_scalar;  // op(a, 0.75)
    } cases[] = {
        {0, {2.25f, 2.5f, 3.25f, 3.5f}, {2.25f, 1.25f, 2.75f, 3.75f}},
        {1, {0.75f, -1.5f, 0.75f, 2.5f}, {0.75f, -0.25f, 1.25f, 2.25f}},
        {2, {1.125f, 1.f, 2.5f, 1.5f}, {1.125f, 0.375f, 1.5f, 2.25f}},
        {3, {2.f, 0.25f, 1.60000002f, 6.f}, {2.f, 0.666666687f, 2.66666675f, 4.f}},
        {4, {1.5f, 2.f, 2.f, 3.f}, {1.5f, 0.75f, 2.f, 3.f}},
        {5, {0.75f, 0.5f, 1.25f, 0.5f}, {0.75f, 0.5f, 0.75f, 0.75f}},
        {6, {1.35540295f, 0.25f, 2.37841415f, 1.73205078f}, {1.35540295f, 0.594603539f, 1.68179286f, 2.27950716f}},
        {7, {-0.75f, 1.5f, -0.75f, -2.5f}, {-0.75f, 0.25f, -1.25f, -2.25f}},
        {8, {0.5f, 4.f, 0.625f, 0.166666672f}, {0.5f, 1.5f, 0.375f, 0.25f}},
        {9, {0.649519026f, 1.41421354f, 1.5625f, 0.125f}, {0.649519026f, 0.866025388f, 0.5625f, 0.421875f}},
        {10,
         {1.10714877f, 0.244978666f, 1.01219702f, 1.40564764f},
         {1.10714877f, 0.588002622f, 1.21202564f, 1.3258177f}},
        {11,
         {0.463647604f, 1.3258177f, 0.558599293f, 0.165148675f},
         {0.463647604f, 0.982793748f, 0.358770669f, 0.244978666f}},
    };
    const Blob a{{4}, {1.5f, 0.5f, 2.f, 3.f}}, b{{4}, {0.75f, 2.f, 1.25f, 0.5f}}, scalar{{1}, {0.75f}};
    for (const auto& c : cases) {
        const std::string p = "0=" + std::to_string(c.op);
        expect_near(run1("BinaryOp", p, {a, b}), Blob{{4}, c.with_b}, p + " two blobs", 1e-6);
        expect_near(run1("BinaryOp", p, {a, scalar}), Blob{{4}, c.with_scalar}, p + " one-value blob", 1e-6);
        expect_near(run1("BinaryOp", p + " 1=1 2=0.75", {a}), Blob{{4}, c.with_scalar}, p + " scalar form", 1e-6);
    }
}

// The broadcasting forms, each operand on either side, with subtraction:
// the one operation whose operand order shows in every value.
TEST(Layers, BinaryOpBroadcasts) {
    const Blob a = random_blob({3, 4, 5}, 500);
    struct Form {
        const char* what;
        Blob b;
        std::function<float(const Blob&, int, int, int)> pick;  // b's value for a's (q, y, x)
    };
    const Form forms[] = {
        {"same shape", random_blob({3, 4, 5}, 501), [](const Blob& b, int q, int y, int x) { return b.at(q, y, x); }},
        {"vector per channel", random_blob({3}, 502), [](const Blob& b, int q, int, int) { return b.v[q]; }},
        {"one value per channel", random_blob({3, 1, 1}, 503), [](const Blob& b, int q, int, int) { return b.v[q]; }},
        {"plane for every channel", random_blob({1, 4, 5}, 504),
         [](const Blob& b, int, int y, int x) { return b.at(0, y, x); }},
        {"row for every row", random_blob({1, 1, 5}, 505), [](const Blob& b, int, int, int x) { return b.v[x]; }},
        {"single value", random_blob({1}, 506), [](const Blob& b, int, int, int) { return b.v[0]; }},
    };
    for (const Form& f : forms) {
        Blob ref = a, rev = a;
        for (int q = 0; q < 3; q++)
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 5; x++) {
                    ref.at(q, y, x) = a.at(q, y, x) - f.pick(f.b, q, y, x);
                    rev.at(q, y, x) = f.pick(f.b, q, y, x) - a.at(q, y, x);
                }
        expect_near(run1("BinaryOp", "0=1", {a, f.b}), ref, f.what);
        expect_near(run1("BinaryOp", "0=1", {f.b, a}), rev, std::string("reversed ") + f.what);
    }
    // 2-D blob with a vector along its rows, and the scalar form
    const Blob m = random_blob({3, 4}, 507), v = random_blob({3}, 508);
    Blob ref = m, scalar = m;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            ref.v[y * 4 + x] = m.v[y * 4 + x] * v.v[y], scalar.v[y * 4 + x] = m.v[y * 4 + x] - 0.75f;
    expect_near(run1("BinaryOp", "0=2", {m, v}), ref, "2-D by rows");
    expect_near(run1("BinaryOp", "0=1 1=1 2=0.75", {m}), scalar, "scalar");
    // shapes that do not broadcast fail
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem("7767517\n3 3\nInput a 0 1 a\nInput b 0 1 b\nBinaryOp op 2 1 a b c 0=0\n"), 0);
    const unsigned char none[4] = {};
    net.load_model(none);
    ncnn::Extractor ex = net.create_extractor();
    ex.input("a", ncnn::Mat(5, 4, 3));
    ex.input("b", ncnn::Mat(4, 4, 3));
    ncnn::Mat out;
    EXPECT_NE(ex.extract("c", out), 0);
}

TEST(Layers, ElementwiseFunctions) {
    const Blob in = random_blob({3, 5, 7}, 600, -3.f, 3.f);
    const Blob pos = random_blob({2, 3, 5}, 601, 0.1f, 0.9f);  // inside every function's domain
    const struct {
        const char* type;
        const char* params;
        bool positive;
        std::function<float(float)> f;
    } cases[] = {
        {"ReLU", "", false, [](float v) { return std::max(v, 0.f); }},
        {"ReLU", "0=0.1", false, [](float v) { return v > 0 ? v : 0.1f * v; }},
        {"Clip", "0=-0.5 1=1.5", false, [](float v) { return std::min(std::max(v, -0.5f), 1.5f); }},
        {"Sigmoid", "", false, [](float v) { return 1.f / (1.f + std::exp(-v)); }},
        {"Swish", "", false, [](float v) { return v / (1.f + std::exp(-v)); }},
        {"HardSwish", "0=0.2 1=0.5", false, [](float v) { return v * std::min(std::max(0.2f * v + 0.5f, 0.f), 1.f); }},
        {"HardSigmoid", "0=0.25 1=0.4", false, [](float v) { return std::min(std::max(0.25f * v + 0.4f, 0.f), 1.f); }},
        {"TanH", "", false, [](float v) { return std::tanh(v); }},
        {"Mish", "", false, [](float v) { return v * std::tanh(std::log(1.f + std::exp(v))); }},
        {"ELU", "0=0.5", false, [](float v) { return v < 0 ? 0.5f * (std::exp(v) - 1.f) : v; }},
        {"AbsVal", "", false, [](float v) { return std::fabs(v); }},
        {"Dropout", "0=0.8", false, [](float v) { return v * 0.8f; }},
        {"Dropout", "", false, [](float v) { return v; }},
        {"UnaryOp", "0=0", false, [](float v) { return std::fabs(v); }},
        {"UnaryOp", "0=1", false, [](float v) { return -v; }},
        {"UnaryOp", "0=2", false, [](float v) { return std::floor(v); }},
        {"UnaryOp", "0=3", false, [](float v) { return std::ceil(v); }},
        {"UnaryOp", "0=4", false, [](float v) { return v * v; }},
        {"UnaryOp", "0=5", true, [](float v) { return std::sqrt(v); }},
        {"UnaryOp", "0=6", true, [](float v) { return 1.f / std::sqrt(v); }},
        {"UnaryOp", "0=7", false, [](float v) { return std::exp(v); }},
        {"UnaryOp", "0=8", true, [](float v) { return std::log(v); }},
        {"UnaryOp", "0=9", false, [](float v) { return std::sin(v); }},
        {"UnaryOp", "0=10", false, [](float v) { return std::cos(v); }},
        {"UnaryOp", "0=11", true, [](float v) { return std::tan(v); }},
        {"UnaryOp", "0=12", true, [](float v) { return std::asin(v); }},
        {"UnaryOp", "0=13", true, [](float v) { return std::acos(v); }},
        {"UnaryOp", "0=14", false, [](float v) { return std::atan(v); }},
        {"UnaryOp", "0=15", true, [](float v) { return 1.f / v; }},
        {"UnaryOp", "0=16", false, [](float v) { return std::tanh(v); }},
        {"UnaryOp", "0=17", true, [](float v) { return std::log10(v); }},
        {"UnaryOp", "0=18", false, [](float v) { return std::nearbyint(v); }},
        {"UnaryOp", "0=19", false, [](float v) { return std::trunc(v); }},
    };
    for (const auto& c : cases) {
        Blob ref = c.positive ? pos : in;
        for (float& v : ref.v) v = c.f(v);
        expect_near(run1(c.type, c.params, {c.positive ? pos : in}), ref, std::string(c.type) + " " + c.params);
    }
}

// The exp-based functions run through a vector exp: across the whole float
// range, at the edges where e^x leaves it, and on inf and NaN they must give
// what the scalar formula gives (close in value, the same inf, NaN only where
// it has NaN). 13 values per channel leave a tail past the vector width.
TEST(Layers, ExpFunctionsAtTheEdges) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {0.f,     -0.f,   1e-30f,  -1e-30f, 1e-7f,  0.3465f, -0.3466f, 20.f,   20.5f,
                            -20.f,   44.5f,  -44.5f,  87.3f,   -87.3f, -87.4f,  88.f,     -88.f,  88.72f,
                            -88.72f, 88.73f, -88.73f, 89.f,    -89.f,  -103.f,  104.f,    -105.f, 1e30f,
                            -1e30f,  inf,    -inf,    nan,     -nan,   3.4e38f};
    for (float x = -95.f; x <= 95.f; x += 0.37f) v.push_back(x);
    while (v.size() % 13) v.push_back(0.5f);
    const Blob in{{static_cast<int>(v.size() / 13), 1, 13}, v};
    // in double: near the clamp's edge the float products round away what
    // a fused multiply-add keeps
    auto hard_swish = [](float x) {
        const double f = std::min(std::max(static_cast<double>(x) * 0.2f + 0.5f, 0.0), 1.0);
        return static_cast<float>(f == 0.0 ? 0.0 : x * f);
    };
    const struct {
        const char* type;
        const char* params;
        std::function<float(float)> f;
    } cases[] = {
        {"Sigmoid", "", [](float x) { return 1.f / (1.f + std::exp(-x)); }},
        {"Swish", "", [](float x) { return x == -INFINITY ? 0.f : x / (1.f + std::exp(-x)); }},
        {"Mish", "", [](float x) { return x == -INFINITY ? 0.f : x * std::tanh(std::log1p(std::exp(x))); }},
        {"ELU", "0=0.5", [](float x) { return x < 0 ? 0.5f * (std::exp(x) - 1.f) : x; }},
        {"UnaryOp", "0=7", [](float x) { return std::exp(x); }},
        {"Convolution", "0=1 1=1 5=0 6=1 9=4", [](float x) { return 1.f / (1.f + std::exp(-x)); }},
        {"Convolution", "0=1 1=1 5=0 6=1 9=5",
         [](float x) { return x == -INFINITY ? 0.f : x * std::tanh(std::log1p(std::exp(x))); }},
        {"HardSwish", "0=0.2 1=0.5", hard_swish},
        {"Convolution", "0=1 1=1 5=0 6=1 9=6 -23310=2,0.2,0.5", hard_swish},
    };
    for (const auto& c : cases) {
        const bool conv = std::string(c.type) == "Convolution";
        // the convolution reads one channel: the fused activation on a 1x1 identity
        const Blob src = conv ? Blob{{1, 1, static_cast<int>(v.size())}, v} : in;
        const Blob got = run1(c.type, c.params, {src}, conv ? Weights().tagged({1.f}) : Weights());
        ASSERT_EQ(got.shape, src.shape) << c.type;
        for (size_t i = 0; i < v.size(); i++) {
            const float want = c.f(v[i]), g = got.v[i];
            if (std::isnan(want) || std::isinf(want)) {
                EXPECT_TRUE(std::isnan(want) ? std::isnan(g) : g == want)
                    << c.type << " " << c.params << " at " << v[i] << ": " << g << " for " << want;
                continue;
            }
            EXPECT_LE(std::abs(g - want), 1e-30 + 2e-6 * std::abs(want))
                << c.type << " " << c.params << " at " << v[i] << ": " << g << " for " << want;
        }
    }
}

TEST(Layers, PerChannelAffine) {
    const Blob in = random_blob({4, 3, 5}, 700);
    const std::vector<float> a = qvtest::random_values(4, 701), b = qvtest::random_values(4, 702),
                             mean = qvtest::random_values(4, 703), var = qvtest::random_values(4, 704, 0.1f, 2.f);
    auto per_channel = [&](const Blob& x, std::function<float(float, int)> f) {
        Blob r = x;
        for (int q = 0; q < x.c(); q++)
            for (int i = 0; i < x.h() * x.w(); i++) r.v[q * x.h() * x.w() + i] = f(x.v[q * x.h() * x.w() + i], q);
        return r;
    };
    expect_near(
        run1("BatchNorm", "0=4 1=0.001", {in}, Weights().raw(a).raw(mean).raw(var).raw(b)),
        per_channel(in, [&](float v, int q) { return a[q] * (v - mean[q]) / std::sqrt(var[q] + 0.001f) + b[q]; }),
        "BatchNorm");
    expect_near(run1("Scale", "0=4 1=1", {in}, Weights().raw(a).raw(b)),
                per_channel(in, [&](float v, int q) { return v * a[q] + b[q]; }), "Scale");
    expect_near(run1("Scale", "0=-233", {in, {{4}, a}}), per_channel(in, [&](float v, int q) { return v * a[q]; }),
                "Scale from a blob");
    expect_near(run1("Bias", "0=4", {in}, Weights().raw(b)), per_channel(in, [&](float v, int q) { return v + b[q]; }),
                "Bias");
    expect_near(run1("PReLU", "0=4", {in}, Weights().raw(a)),
                per_channel(in, [&](float v, int q) { return v > 0 ? v : v * a[q]; }), "PReLU");
    expect_near(run1("PReLU", "0=1", {in}, Weights().raw({0.3f})),
                per_channel(in, [&](float v, int) { return v > 0 ? v : v * 0.3f; }), "PReLU shared");
    // the rows of a 2-D blob are its channels (but for Bias: see
    // FormatRulesAtTheEdges)
    const Blob rows = random_blob({4, 6}, 705);
    Blob ref = rows;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++) ref.v[y * 6 + x] = rows.v[y * 6 + x] * a[y] + b[y];
    expect_near(run1("Scale", "0=4 1=1", {rows}, Weights().raw(a).raw(b)), ref, "Scale on rows");

    // GroupNorm: 2 groups of 2 channels
    const std::vector<float> gamma = qvtest::random_values(4, 706), beta = qvtest::random_values(4, 707);
    Blob gn = in;
    for (int g = 0; g < 2; g++) {
        double sum = 0, sq = 0;
        for (int i = 0; i < 30; i++) sum += in.v[g * 30 + i];
        const double m = sum / 30;
        for (int i = 0; i < 30; i++) sq += (in.v[g * 30 + i] - m) * (in.v[g * 30 + i] - m);
        for (int i = 0; i < 30; i++) {
            const int q = g * 2 + i / 15;
            gn.v[g * 30 + i] =
                static_cast<float>((in.v[g * 30 + i] - m) / std::sqrt(sq / 30 + 1e-5)) * gamma[q] + beta[q];
        }
    }
    expect_near(run1("GroupNorm", "0=2 1=4 2=0.00001 3=1", {in}, Weights().raw(gamma).raw(beta)), gn, "GroupNorm");
}

TEST(Layers, EltwiseConcatSliceSplit) {
    const Blob a = random_blob({3, 4, 5}, 800), b = random_blob({3, 4, 5}, 801);
    Blob prod = a, sum = a, mx = a;
    for (size_t i = 0; i < a.v.size(); i++)
        prod.v[i] = a.v[i] * b.v[i], sum.v[i] = 0.5f * a.v[i] - 2.f * b.v[i], mx.v[i] = std::max(a.v[i], b.v[i]);
    expect_near(run1("Eltwise", "0=0", {a, b}), prod, "product");
    expect_near(run1("Eltwise", "0=1 -23301=2,0.5,-2", {a, b}), sum, "weighted sum");
    expect_near(run1("Eltwise", "0=2", {a, b}), mx, "max");

    // concatenation along each axis, then slicing it apart again
    const Blob parts[3][2] = {{random_blob({2, 4, 5}, 802), random_blob({3, 4, 5}, 803)},
                              {random_blob({3, 1, 5}, 804), random_blob({3, 4, 5}, 805)},
                              {random_blob({3, 4, 2}, 806), random_blob({3, 4, 5}, 807)}};
    for (int axis = 0; axis < 3; axis++) {
        const Blob& p = parts[axis][0];
        const Blob& q = parts[axis][1];
        std::vector<int> shape = q.shape;
        shape[axis] += p.shape[axis];
        Blob ref = zeros(shape);
        for (int c = 0; c < ref.c(); c++)
            for (int y = 0; y < ref.h(); y++)
                for (int x = 0; x < ref.w(); x++) {
                    const int i[3] = {c, y, x};
                    const bool first = i[axis] < p.shape[axis];
                    int j[3] = {c, y, x};
                    if (!first) j[axis] -= p.shape[axis];
                    ref.at(c, y, x) = (first ? p : q).at(j[0], j[1], j[2]);
                }
        expect_near(run1("Concat", "0=" + std::to_string(axis), {p, q}), ref, "concat axis " + std::to_string(axis));
        const std::string slices = "-23300=2," + std::to_string(p.shape[axis]) + ",-233 1=" + std::to_string(axis);
        const std::vector<Blob> back = run_layer("Slice", slices, {ref}, 2);
        ASSERT_EQ(back.size(), 2u);
        expect_near(back[0], p, "slice " + slices);
        expect_near(back[1], q, "slice " + slices);
        // the same cut at an index, and at one counted from the end
        for (const int at : {p.shape[axis], -q.shape[axis]}) {
            const std::string indices = "-23302=1," + std::to_string(at) + " 1=" + std::to_string(axis - 3);
            const std::vector<Blob> cut = run_layer("Slice", indices, {ref}, 2);
            ASSERT_EQ(cut.size(), 2u);
            expect_near(cut[0], p, "slice " + indices);
            expect_near(cut[1], q, "slice " + indices);
        }
    }
    // indices decide over sizes; the last part runs to the end of the axis
    const std::vector<Blob> by_index = run_layer("Slice", "-23300=3,1,1,1 -23302=2,1,-1", {iota({5})}, 3);
    ASSERT_EQ(by_index.size(), 3u);
    expect_near(by_index[0], {{1}, {0}}, "first index");
    expect_near(by_index[1], {{3}, {1, 2, 3}}, "index from the end");
    expect_near(by_index[2], {{1}, {4}}, "to the end");
    const std::vector<Blob> thirds = run_layer("Slice", "-23300=3,-233,-233,-233 1=-1", {random_blob({2, 6}, 808)}, 3);
    for (const Blob& t : thirds) EXPECT_EQ(t.shape, (std::vector<int>{2, 2}));
    const std::vector<Blob> copies = run_layer("Split", "", {a}, 3);
    for (const Blob& c : copies) expect_near(c, a, "split");
}

TEST(Layers, CropForms) {
    const Blob in = random_blob({5, 7, 9}, 900);
    auto crop = [&](int c0, int y0, int x0, int nc, int nh, int nw) {
        Blob r = zeros({nc, nh, nw});
        for (int q = 0; q < nc; q++)
            for (int y = 0; y < nh; y++)
                for (int x = 0; x < nw; x++) r.at(q, y, x) = in.at(c0 + q, y0 + y, x0 + x);
        return r;
    };
    expect_near(run1("Crop", "0=2 1=1 2=1 3=4 4=5 5=3", {in}), crop(1, 1, 2, 3, 5, 4), "offsets and sizes");
    expect_near(run1("Crop", "0=1 1=2 6=3 7=1", {in}), crop(0, 2, 1, 5, 4, 5), "offsets from both ends");
    expect_near(run1("Crop", "-23309=2,1,-4 -23310=2,-1,8 -23311=2,1,2", {in}), crop(0, 1, 5, 5, 5, 3),
                "starts, ends and axes");
    expect_near(run1("Crop", "-23309=1,2 -23310=1,-233", {in}), crop(2, 0, 0, 3, 7, 9), "start to the end");
    expect_near(run1("Crop", "0=1 1=2", {in, zeros({5, 4, 6})}), crop(0, 2, 1, 5, 4, 6), "to a reference blob");
    expect_near(run1("Crop", "1=-233 2=-233", {in, zeros({3, 3, 5})}), crop(1, 2, 0, 3, 3, 5),
                "centred on a reference blob");
    // packed: boxes on whole packs stay packed, others are cut from the plain
    // blob
    const Blob in16 = random_blob({16, 7, 9}, 901);
    for (const char* p : {"0=2 1=1 3=4 4=5", "2=8 5=8", "0=1 1=2 2=8 6=3 7=1", "2=2 5=8", "-23309=1,3 -23310=1,-233"})
        expect_near(run1("Crop", p, {in16}, {}, true), run1("Crop", p, {in16}), std::string("packed ") + p);
    expect_near(run1("Crop", "1=-233 2=-233", {in16, zeros({16, 3, 5})}, {}, true),
                run1("Crop", "1=-233 2=-233", {in16, zeros({16, 3, 5})}), "packed, centred on a reference blob");
    // a crop outside the blob fails
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem("7767517\n2 2\nInput a 0 1 a\nCrop c 1 1 a b 0=9\n"), 0);
    const unsigned char none[4] = {};
    net.load_model(none);
    ncnn::Extractor ex = net.create_extractor();
    ex.input("a", ncnn::Mat(8, 2, 2));
    ncnn::Mat out;
    EXPECT_NE(ex.extract("b", out), 0);
}

TEST(Layers, ReshapePermuteFlattenShuffle) {
    const Blob in = random_blob({3, 4, 5}, 1000);
    expect_near(run1("Reshape", "0=-1 1=6", {in}), {{6, 10}, in.v}, "infer width");
    expect_near(run1("Reshape", "0=0 1=-1 2=1", {in}), {{1, 12, 5}, in.v}, "keep width");
    expect_near(run1("Reshape", "0=60", {in}), {{60}, in.v}, "to a vector");
    expect_near(run1("Flatten", "", {in}), {{60}, in.v}, "flatten");
    expect_near(run1("Reshape", "0=2 1=5 2=6", {{{60}, in.v}}), {{6, 5, 2}, in.v}, "vector to 3-D");
    // packed blobs (16 channels of 3 x 5, in packs of 8) taken apart into
    // plane order: flat, as rows, as planes that lie end to end, and as
    // planes with channel padding
    const Blob in16 = random_blob({16, 3, 5}, 1003);
    const struct {
        const char* type;
        const char* params;
        std::vector<int> shape;
    } packed_cases[] = {
        {"Flatten", "", {240}},
        {"Reshape", "0=-1", {240}},
        {"Reshape", "0=16 1=15", {15, 16}},
        {"Reshape", "0=4 1=4 2=15", {15, 4, 4}},
        {"Reshape", "0=5 1=1 2=48", {48, 1, 5}},
        {"Reshape", "0=0 1=0 2=-1", {16, 3, 5}},
    };
    for (const auto& c : packed_cases)
        expect_near(run1(c.type, c.params, {in16}, {}, true), {c.shape, in16.v}, std::string("packed ") + c.params);

    // output axes (w, h, c) per order, input axes 0 = w, 1 = h, 2 = c
    const int orders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    for (int t = 0; t < 6; t++) {
        const int size[3] = {5, 4, 3};
        Blob ref = zeros({size[orders[t][2]], size[orders[t][1]], size[orders[t][0]]});
        for (int q = 0; q < ref.c(); q++)
            for (int y = 0; y < ref.h(); y++)
                for (int x = 0; x < ref.w(); x++) {
                    int idx[3];
                    idx[orders[t][0]] = x, idx[orders[t][1]] = y, idx[orders[t][2]] = q;
                    ref.at(q, y, x) = in.at(idx[2], idx[1], idx[0]);
                }
        expect_near(run1("Permute", "0=" + std::to_string(t), {in}), ref, "permute " + std::to_string(t));
    }
    // transposes over several blocks, part blocks at the edges: a matrix and
    // each plane of a blob
    const Blob wide = random_blob({2, 37, 21}, 1002);
    Blob wide_t = zeros({2, 21, 37}), mat_t = zeros({21, 37});
    for (int q = 0; q < 2; q++)
        for (int y = 0; y < 37; y++)
            for (int x = 0; x < 21; x++) wide_t.at(q, x, y) = wide.at(q, y, x);
    for (int i = 0; i < 21 * 37; i++) mat_t.v[i] = wide_t.v[i];
    expect_near(run1("Permute", "0=1", {wide}), wide_t, "permute planes");
    expect_near(run1("Permute", "0=1", {{{37, 21}, std::vector<float>(wide.v.begin(), wide.v.begin() + 37 * 21)}}),
                mat_t, "permute matrix");

    const Blob six = random_blob({6, 2, 3}, 1001);
    Blob shuffled = six, reversed = six;
    for (int q = 0; q < 6; q++)
        for (int i = 0; i < 6; i++) {
            shuffled.v[((q % 3) * 2 + q / 3) * 6 + i] = six.v[q * 6 + i];  // 2 groups of 3
            reversed.v[((q % 2) * 3 + q / 2) * 6 + i] = six.v[q * 6 + i];  // 3 groups of 2
        }
    expect_near(run1("ShuffleChannel", "0=2", {six}), shuffled, "shuffle");
    expect_near(run1("ShuffleChannel", "0=2 1=1", {six}), reversed, "shuffle reversed");
}

TEST(Layers, PaddingSoftmaxMemoryDataNoop) {
    const Blob in = random_blob({2, 3, 4}, 1100);
    const struct {
        int type;
        std::function<int(int, int)> src;  // source index of a padded index, -1 for the value
    } modes[] = {{0, [](int i, int n) { return i >= 0 && i < n ? i : -1; }},
                 {1, [](int i, int n) { return std::min(std::max(i, 0), n - 1); }},
                 {2, [](int i, int n) { return i < 0    ? -i
                                               : i >= n ? 2 * n - 2 - i
                                                        : i; }}};
    for (const auto& m : modes) {
        Blob ref = zeros({2, 3 + 1 + 2, 4 + 2 + 1});
        for (int q = 0; q < 2; q++)
            for (int y = 0; y < ref.h(); y++)
                for (int x = 0; x < ref.w(); x++) {
                    const int sy = m.src(y - 1, 3), sx = m.src(x - 2, 4);
                    ref.at(q, y, x) = sy < 0 || sx < 0 ? 0.5f : in.at(q, sy, sx);
                }
        expect_near(run1("Padding", "0=1 1=2 2=2 3=1 5=0.5 4=" + std::to_string(m.type), {in}), ref,
                    "padding type " + std::to_string(m.type));
    }
    Blob chan = zeros({5, 3, 4});
    for (int q = 0; q < 5; q++)
        for (int i = 0; i < 12; i++) chan.v[q * 12 + i] = q >= 1 && q < 3 ? in.v[(q - 1) * 12 + i] : -1.f;
    expect_near(run1("Padding", "5=-1 7=1 8=2", {in}), chan, "channel padding");

    for (int axis = 0; axis < 3; axis++) {
        Blob ref = in;
        const int n[3] = {2, 3, 4};
        for (int q = 0; q < 2; q++)
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < 4; x++) {
                    float mx = -FLT_MAX, s = 0.f;
                    for (int k = 0; k < n[axis]; k++) {
                        const float v = in.at(axis == 0 ? k : q, axis == 1 ? k : y, axis == 2 ? k : x);
                        mx = std::max(mx, v);
                    }
                    for (int k = 0; k < n[axis]; k++)
                        s += std::exp(in.at(axis == 0 ? k : q, axis == 1 ? k : y, axis == 2 ? k : x) - mx);
                    ref.at(q, y, x) = std::exp(in.at(q, y, x) - mx) / s;
                }
        expect_near(run1("Softmax", "0=" + std::to_string(axis) + " 1=1", {in}), ref,
                    "softmax axis " + std::to_string(axis));
    }

    const std::vector<float> data = qvtest::random_values(24, 1101);
    expect_near(run1("MemoryData", "0=4 1=3 2=2", {}, Weights().raw(data)), {{2, 3, 4}, data}, "memory data");
    const std::vector<Blob> same = run_layer("Noop", "", {in}, 1);
    ASSERT_EQ(same.size(), 1u);
    expect_near(same[0], in, "noop");
}

// Interp of `in` to oh x ow by nearest (1), bilinear (2) or bicubic (3)
// sampling, computed per output value from its source coordinates.
Blob interp_reference(const Blob& in, int mode, bool align, int oh, int ow) {
    // separable sampling along one axis: weights per output index
    auto linear = [](int n, int out, bool align, int i, int& i0, int& i1, float& f) {
        float x = align ? (out > 1 ? i * float(n - 1) / (out - 1) : 0.f) : (i + 0.5f) * n / out - 0.5f;
        x = std::min(std::max(x, 0.f), float(n - 1));
        i0 = static_cast<int>(std::floor(x));
        i1 = std::min(i0 + 1, n - 1);
        f = x - i0;
    };
    auto cubic_w = [](float t) {
        const float A = -0.75f;
        t = std::fabs(t);
        return t <= 1 ? ((A + 2) * t - (A + 3)) * t * t + 1 : t < 2 ? ((A * t - 5 * A) * t + 8 * A) * t - 4 * A : 0.f;
    };
    const int h = in.h(), w = in.w();
    Blob ref = zeros({in.c(), oh, ow});
    for (int q = 0; q < in.c(); q++)
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                float v = 0.f;
                if (mode == 1) {
                    v = in.at(q, std::min(y * h / oh, h - 1), std::min(x * w / ow, w - 1));
                } else if (mode == 2) {
                    int y0, y1, x0, x1;
                    float fy, fx;
                    linear(h, oh, align, y, y0, y1, fy);
                    linear(w, ow, align, x, x0, x1, fx);
                    v = (1 - fy) * ((1 - fx) * in.at(q, y0, x0) + fx * in.at(q, y0, x1)) +
                        fy * ((1 - fx) * in.at(q, y1, x0) + fx * in.at(q, y1, x1));
                } else {
                    const float sy = (y + 0.5f) * h / oh - 0.5f, sx = (x + 0.5f) * w / ow - 0.5f;
                    const int by = static_cast<int>(std::floor(sy)), bx = static_cast<int>(std::floor(sx));
                    for (int i = -1; i <= 2; i++)
                        for (int j = -1; j <= 2; j++)
                            v += cubic_w(sy - (by + i)) * cubic_w(sx - (bx + j)) *
                                 in.at(q, std::min(std::max(by + i, 0), h - 1), std::min(std::max(bx + j, 0), w - 1));
                }
                ref.at(q, y, x) = v;
            }
    return ref;
}

TEST(Layers, InterpModes) {
    // 16 channels: the packed kernels see two packs (bicubic converts them)
    const Blob in = random_blob({16, 3, 5}, 1200);
    // rows of 8 or more go in vector steps of 8 outputs with a tail: 21
    // wide doubled, halved (a window of 16 values), and to odd widths
    const Blob wide = random_blob({2, 6, 21}, 1202);
    const struct {
        const Blob& in;
        int oh, ow;
    } sizes[] = {{in, 7, 8}, {wide, 12, 42}, {wide, 3, 10}, {wide, 5, 37}, {wide, 9, 29}};
    for (const auto& size : sizes)
        for (int mode = 1; mode <= 3; mode++)
            for (int align = 0; align <= (mode == 2 ? 1 : 0); align++) {
                const Blob ref = interp_reference(size.in, mode, align, size.oh, size.ow);
                const std::string p = "0=" + std::to_string(mode) + " 3=" + std::to_string(size.oh) +
                                      " 4=" + std::to_string(size.ow) + " 6=" + std::to_string(align);
                for (const bool packed : {false, true})
                    expect_near(run1("Interp", p, {size.in}, {}, packed), ref,
                                (packed ? "packed interp " : "interp ") + std::to_string(size.in.w()) + " " + p);
            }
    // scale form and size taken from a second blob
    Blob twice = zeros({16, 6, 10});
    for (int q = 0; q < 16; q++)
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 10; x++) twice.at(q, y, x) = in.at(q, y / 2, x / 2);
    for (const bool packed : {false, true}) {
        expect_near(run1("Interp", "0=1 1=2.0 2=2.0", {in}, {}, packed), twice, "nearest by scale");
        expect_near(run1("Interp", "0=1 5=1", {in, zeros({1, 6, 10})}, {}, packed), twice,
                    "nearest to a reference size");
    }
    // halving an odd size, packed against plain
    const Blob odd = random_blob({16, 7, 9}, 1201);
    for (const char* p : {"0=2 1=0.5 2=0.5", "0=1 1=0.5 2=0.5", "0=2 1=2.0 2=2.0 6=1"})
        expect_near(run1("Interp", p, {odd}, {}, true), run1("Interp", p, {odd}), std::string("packed ") + p);
}

// Values and shapes another runtime of this file format gives, where an
// easy reading of the parameters differs from it.
TEST(Layers, FormatRulesAsTheFormatDefines) {
    auto ones = [](std::vector<int> shape) {
        Blob b = zeros(shape);
        std::fill(b.v.begin(), b.v.end(), 1.f);
        return b;
    };
    const std::vector<float> rows = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4};
    const float third = 1.f / 3, ninth = 1.f / 9, two_thirds = 2.f / 3, four_ninths = 4.f / 9;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Weights sum2 = Weights().tagged({1.f, 1.f});
    // the fully connected rows {1, 1, 1, 1} and {0.5, -1, 0, 2}
    const Weights fc2 = Weights().tagged({1, 1, 1, 1, 0.5f, -1, 0, 2});
    const struct {
        const char* what;
        const char* type;
        const char* params;
        std::vector<Blob> inputs;
        Blob want;
        Weights weights = {};
    } cases[] = {
        // a vector runs along the channels only when its length is their count
        {"1 channel + width vector", "BinaryOp", "0=0", {zeros({1, 3, 5}), iota({5})}, {{1, 3, 5}, rows}},
        {"1x1 plane + width vector", "BinaryOp", "0=0", {zeros({1, 1, 5}), iota({5})}, iota({1, 1, 5})},
        {"column + vector", "BinaryOp", "0=0", {zeros({1, 3, 1}), iota({3})}, {{1, 3, 3}, {0, 1, 2, 0, 1, 2, 0, 1, 2}}},
        {"vector - 1 channel", "BinaryOp", "0=1", {iota({5}), zeros({1, 3, 5})}, {{1, 3, 5}, rows}},
        {"one row + vector", "BinaryOp", "0=0", {zeros({1, 5}), iota({5})}, iota({1, 5})},
        {"per channel still", "BinaryOp", "0=0", {zeros({2, 1, 2}), iota({2})}, {{2, 1, 2}, {0, 0, 1, 1}}},
        // average pooling of a 4x4 (5x5) plane of ones, 3x3 windows at stride 3
        {"full, padding counted",
         "Pooling",
         "0=1 1=3 2=3 5=0 6=1",
         {ones({1, 4, 4})},
         {{1, 2, 2}, {1, third, third, ninth}}},
        {"full, padding excluded", "Pooling", "0=1 1=3 2=3 5=0 6=0", {ones({1, 4, 4})}, ones({1, 2, 2})},
        {"SAME counts its padding",
         "Pooling",
         "0=1 1=3 2=3 5=2 6=0",
         {ones({1, 5, 5})},
         {{1, 2, 2}, {1, two_thirds, two_thirds, four_ninths}}},
        {"window of padding only", "Pooling", "0=1 1=2 2=3 3=1 5=0 6=0", {ones({1, 1, 1})}, {{1, 2, 2}, {1, 0, 0, 0}}},
        // SAME_LOWER, kernel 2, stride 3 over 21 columns: the windows fall
        // short of the last column, and the columns are left as they are
        // while the height (4) pads
        {"SAME leaves a short axis whole",
         "Pooling",
         "0=0 1=2 2=3 5=3",
         {iota({1, 4, 21})},
         {{1, 2, 7}, {1, 4, 7, 10, 13, 16, 19, 64, 67, 70, 73, 76, 79, 82}}},
        // kernel 2 x 1, stride 3 over 6 x 4: the width pads by one, the
        // height (-2) keeps its first row
        {"SAME upper, short height",
         "Convolution",
         "0=1 1=2 11=1 3=3 4=-233 6=2",
         {iota({1, 6, 4})},
         {{1, 2, 2}, {1, 3, 25, 15}},
         sum2},
        {"SAME lower, short height",
         "Convolution",
         "0=1 1=2 11=1 3=3 4=-234 6=2",
         {iota({1, 6, 4})},
         {{1, 2, 2}, {0, 5, 12, 29}},
         sum2},
        {"SAME depthwise, short height",
         "ConvolutionDepthWise",
         "0=1 1=2 11=1 3=3 4=-233 6=2 7=1",
         {iota({1, 6, 4})},
         {{1, 2, 2}, {1, 3, 25, 15}},
         sum2},
        {"SAME pooling, short height",
         "Pooling",
         "0=0 1=2 11=1 2=3 5=2",
         {iota({1, 6, 4})},
         {{1, 2, 2}, {1, 3, 13, 15}}},
        // SAME with pads named in the file, not counted (6=0): kernel 2,
        // stride 2 over 3 x 3 pads one column and row at the end; the box
        // counted is rows and columns 1 .. 2, summed alone
        {"SAME average, named pads",
         "Pooling",
         "0=1 1=2 2=2 3=1 5=2 6=0",
         {iota({1, 3, 3})},
         {{1, 2, 2}, {4, 5, 7, 8}}},
        // a matrix resizes along its rows only (the height asked is
        // ignored); a vector's values become 1 x 1 planes
        {"Interp matrix nearest", "Interp", "0=1 3=5 4=4", {iota({2, 2})}, {{2, 4}, {0, 0, 1, 1, 2, 2, 3, 3}}},
        {"Interp matrix bilinear",
         "Interp",
         "0=2 3=2 4=4",
         {iota({2, 2})},
         {{2, 4}, {0, 0.25f, 0.75f, 1, 2, 2.25f, 2.75f, 3}}},
        {"Interp matrix by scale", "Interp", "0=1 1=3.0 2=2.0", {iota({2, 2})}, {{2, 4}, {0, 0, 1, 1, 2, 2, 3, 3}}},
        {"Interp vector by scale",
         "Interp",
         "0=1 1=2.0 2=2.0",
         {iota({3})},
         {{3, 2, 2}, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}}},
        // channels added by repeating the edge channel or mirroring
        {"Padding channels replicate",
         "Padding",
         "4=1 7=2 8=1",
         {iota({3, 1, 2})},
         {{6, 1, 2}, {0, 1, 0, 1, 0, 1, 2, 3, 4, 5, 4, 5}}},
        {"Padding channels reflect",
         "Padding",
         "4=2 7=2 8=1",
         {iota({3, 1, 2})},
         {{6, 1, 2}, {4, 5, 2, 3, 0, 1, 2, 3, 4, 5, 2, 3}}},
        {"Padding channels and columns reflect",
         "Padding",
         "4=2 2=1 7=1",
         {iota({2, 1, 2})},
         {{3, 1, 3}, {3, 2, 3, 1, 0, 1, 3, 2, 3}}},
        // infinities at the limits of the functions (ReLU over a vector step and a scalar tail)
        {"ReLU of -inf",
         "ReLU",
         "",
         {{{9}, {-inf, -1, 2, -inf, 0.5f, -3, 4, -inf, -inf}}},
         {{9}, {0, 0, 2, 0, 0.5f, 0, 4, 0, 0}}},
        {"Softmax with +inf", "Softmax", "", {{{3}, {1, inf, 2}}}, {{3}, {0, 1, 0}}},
        {"Softmax with two +inf", "Softmax", "", {{{3}, {inf, 0, inf}}}, {{3}, {0.5f, 0, 0.5f}}},
        // a NaN makes its line NaN, an infinity beside it or not; the other lines keep their values
        {"Softmax with NaN", "Softmax", "", {{{3}, {1, nan, 2}}}, {{3}, {nan, nan, nan}}},
        {"Softmax with +inf and NaN", "Softmax", "", {{{3}, {inf, nan, 1}}}, {{3}, {nan, nan, nan}}},
        {"Softmax rows with +inf and NaN",
         "Softmax",
         "0=1 1=1",
         {{{2, 3}, {inf, 0, nan, 1, inf, 2}}},
         {{2, 3}, {nan, nan, nan, 0, 1, 0}}},
        {"Softmax columns with +inf and NaN",
         "Softmax",
         "0=0 1=1",
         {{{2, 3}, {inf, 0, nan, 1, inf, 2}}},
         {{2, 3}, {1, 0, nan, 0, 1, nan}}},
        {"Softmax channels with +inf and NaN",
         "Softmax",
         "0=0 1=1",
         {{{3, 1, 2}, {inf, 0, nan, -inf, 1, 0}}},
         {{3, 1, 2}, {nan, 0.5f, nan, 0, nan, 0.5f}}},
        {"Softmax 3-D rows with +inf and NaN",
         "Softmax",
         "0=-1 1=1",
         {{{2, 1, 3}, {0, inf, nan, inf, 0, 0}}},
         {{2, 1, 3}, {nan, nan, nan, 1, 0, 0}}},
        {"Softmax 3-D columns with +inf and NaN",
         "Softmax",
         "0=1 1=1",
         {{{1, 2, 2}, {nan, 0, inf, 0}}},
         {{1, 2, 2}, {nan, 0.5f, nan, 0.5f}}},
        // an end of 0 runs to the end of its axis
        {"Crop end 0", "Crop", "-23309=1,1 -23310=1,0 -23311=1,0", {iota({5})}, {{4}, {1, 2, 3, 4}}},
        {"Crop end 0 of the width",
         "Crop",
         "-23309=1,1 -23310=1,0 -23311=1,-1",
         {iota({1, 2, 3})},
         {{1, 2, 2}, {1, 2, 4, 5}}},
        // the permute flag changes nothing; the rank ends at the first size
        // absent (h, then c), a depth beside an absent c is ignored
        {"Reshape permute", "Reshape", "0=4 1=3 3=1", {iota({2, 2, 3})}, iota({3, 4})},
        {"Reshape permute to 3-D", "Reshape", "0=3 1=1 2=4 3=1", {iota({2, 6})}, iota({4, 1, 3})},
        {"Reshape without h", "Reshape", "0=12 2=3", {iota({3, 2, 2})}, iota({12})},
        {"Reshape depth without c", "Reshape", "0=6 1=2 11=3", {iota({12})}, iota({2, 6})},
        // a max over -inf alone is -inf; a window of padding alone gives
        // the lowest finite value
        {"global max of -inf", "Pooling", "0=0 4=1", {{{2, 1, 2}, {-inf, -inf, 1, 2}}}, {{2}, {-inf, 2}}},
        {"windowed max of -inf", "Pooling", "0=0 1=2 11=1 2=2", {{{1, 1, 2}, {-inf, -inf}}}, {{1, 1, 1}, {-inf}}},
        // pads as wide as the window, the top one taken from the left one
        {"Pooling pads past the window",
         "Pooling",
         "0=0 1=3 11=1 3=2",
         {iota({1, 1, 2})},
         {{1, 5, 4}, {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, 0,       1, 1,
                      1,        -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX}}},
        // a matrix pools as one channel of h rows, a vector as one of one
        // row; the result is a blob of one channel (global: one value)
        {"Pooling matrix max", "Pooling", "0=0 1=2 2=2", {iota({2, 4})}, {{1, 1, 2}, {5, 7}}},
        {"Pooling vector average", "Pooling", "0=1 1=2 11=1 2=2", {iota({4})}, {{1, 1, 2}, {0.5f, 2.5f}}},
        {"Pooling vector padded", "Pooling", "0=0 1=2 11=1 2=2 3=1 13=0 5=1", {iota({3})}, {{1, 1, 2}, {0, 2}}},
        {"Pooling matrix global", "Pooling", "0=1 4=1", {iota({2, 3})}, {{1}, {2.5f}}},
        {"Pooling vector global", "Pooling", "0=0 4=1", {iota({3})}, {{1}, {2}}},
        {"Pooling matrix adaptive", "Pooling", "0=0 7=1 8=2 18=1", {iota({2, 3})}, {{1, 1, 2}, {4, 5}}},
        // a fully connected layer keeps a matrix whose rows are as long as
        // its inputs, one row included, and flattens any other blob
        {"InnerProduct vector", "InnerProduct", "0=2 2=8", {iota({4})}, {{2}, {6, 5}}, fc2},
        {"InnerProduct one row", "InnerProduct", "0=2 2=8", {iota({1, 4})}, {{1, 2}, {6, 5}}, fc2},
        {"InnerProduct rows", "InnerProduct", "0=2 2=8", {iota({3, 4})}, {{3, 2}, {6, 5, 22, 11, 38, 17}}, fc2},
        {"InnerProduct short rows", "InnerProduct", "0=2 2=8", {iota({2, 2})}, {{2}, {6, 5}}, fc2},
        {"InnerProduct 3-D", "InnerProduct", "0=2 2=8", {iota({1, 2, 2})}, {{2}, {6, 5}}, fc2},
        {"InnerProduct channels", "InnerProduct", "0=2 2=8", {iota({4, 1, 1})}, {{2}, {6, 5}}, fc2},
    };
    for (const auto& c : cases) expect_near(run1(c.type, c.params, c.inputs, c.weights), c.want, c.what, 1e-6);

    // the transposed layers' output padding: right (18) and bottom (19), the
    // added border holding the bias alone
    for (const char* type : {"Deconvolution", "DeconvolutionDepthWise"}) {
        const Blob out = run1(type, "0=1 1=2 3=2 5=1 6=4 18=1 19=2 7=1", {ones({1, 2, 2})},
                              Weights().tagged({1.f, 1.f, 1.f, 1.f}).raw({0.5f}));
        ASSERT_EQ(out.shape, (std::vector<int>{1, 6, 5})) << type;
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 5; x++) EXPECT_EQ(out.at(0, y, x), y < 4 && x < 4 ? 1.5f : 0.5f) << type;
    }
}

// The log of a network of one layer that loads and runs (or not), for the
// reason it refuses with.
std::string refusal_log(const std::string& type, const std::string& params, const std::vector<Blob>& inputs,
                        const Weights& weights) {
    std::vector<std::string> lines;
    std::string bottoms;
    for (size_t i = 0; i < inputs.size(); i++) {
        lines.push_back("Input in" + std::to_string(i) + " 0 1 in" + std::to_string(i));
        bottoms += " in" + std::to_string(i);
    }
    lines.push_back(type + " layer " + std::to_string(inputs.size()) + " 1" + bottoms + " out " + params);
    const std::string text = qvtest::paramText(lines);
    std::ostringstream log;
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(qvtest::makeLogger(log, spdlog::level::info));
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) == 0) {
        std::vector<unsigned char> bytes = weights.bytes;
        bytes.resize(bytes.size() + 4, 0);
        if (net.load_model(bytes.data()) >= 0) {
            ncnn::Extractor ex = net.create_extractor();
            for (size_t i = 0; i < inputs.size(); i++)
                ex.input(("in" + std::to_string(i)).c_str(), qvtest::make_mat(inputs[i].shape, inputs[i].v));
            ncnn::Mat out;
            EXPECT_NE(ex.extract("out", out), 0) << text;
        }
    }
    spdlog::set_default_logger(previous);
    return log.str();
}

// The forms where this runtime last differed from the format's other
// readers, each computed as they compute it, or refused with the reason
// where they read past their data or fail: Bias over a vector or a matrix
// (one channel), the convolution family and pooling over a vector (padded
// along its width only), fused activations on NaN and -inf (what their
// layers give), ShuffleChannel of one group over a vector or a matrix (one
// channel), Crop's box read from a blob's values, Scale's bias beside
// factors from a blob, and fewer per-channel values than channels.
TEST(Layers, FormatRulesAtTheEdges) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // a float whose bits hold the integer i, as a blob of the network's own
    // data holds a box
    const auto bits = [](int32_t i) {
        float f;
        std::memcpy(&f, &i, sizeof f);
        return f;
    };
    const Weights ones3 = Weights().tagged({1, 1, 1}), ones6 = Weights().tagged({1, 1, 1, 1, 1, 1});
    // a 3 x 2 window over a 3 x 2 plane holding NaN or -inf: one output
    const Blob with_nan{{1, 2, 3}, {1, nan, 2, 3, 4, 5}}, with_minus_inf{{1, 2, 3}, {1, -inf, 2, 3, 4, 5}};
    const Blob row4{{4}, {1, 2, 3, 4}};
    const struct {
        const char* what;
        const char* type;
        const char* params;
        std::vector<Blob> inputs;
        Weights weights;
        Blob want;                // the values, or none (a refusal):
        const char* reason = "";  // what the error line says of the layer
    } cases[] = {
        {"Bias over a vector", "Bias", "0=3", {zeros({3})}, Weights().raw({1, 2, 3}), {{3}, {1, 1, 1}}},
        {"Bias over a matrix", "Bias", "0=2", {zeros({2, 3})}, Weights().raw({1, 2}), {{2, 3}, {1, 1, 1, 1, 1, 1}}},
        {"Convolution over a vector", "Convolution", "0=1 1=3 11=1 4=1 6=3", {row4}, ones3, {{1, 1, 4}, {3, 6, 9, 7}}},
        {"ConvolutionDepthWise over a vector",
         "ConvolutionDepthWise",
         "0=1 1=3 11=1 4=1 6=3 7=1",
         {row4},
         ones3,
         {{1, 1, 4}, {3, 6, 9, 7}}},
        {"Convolution of a window taller than a vector",
         "Convolution",
         "0=1 1=3 4=1 6=9",
         {row4},
         Weights().tagged(std::vector<float>(9, 1.f)),
         {},
         "the window of 3 x 3 (kernel 1=, 11= dilated by 2=, 12=) does not fit the input plane of 4 x 1 padded by 1, "
         "1, 0, 0 (left, right, top, bottom) (a 1-D input is padded along its width only)"},
        {"max Pooling over a vector", "Pooling", "0=0 1=3 11=1 3=1 5=1", {row4}, {}, {{1, 1, 4}, {2, 3, 4, 4}}},
        {"average Pooling over a vector, padding counted",
         "Pooling",
         "0=1 1=3 11=1 3=1 5=1 6=1",
         {row4},
         {},
         {{1, 1, 4}, {1, 2, 3, 7.f / 3}}},
        {"average Pooling over a vector, a bottom pad beside the tail",
         "Pooling",
         "0=1 1=2 11=1 2=2 3=0 15=1 5=0 6=0",
         {row4},
         {},
         {{1, 1, 2}, {1.5f, 3.5f}}},
        {"average Pooling over a vector leaving out a top pad",
         "Pooling",
         "0=1 1=3 11=1 3=1 5=1 6=0",
         {row4},
         {},
         {},
         "an average that leaves the padding out (6=0) over a 1-D input with a top pad of 1 (13=, the left pad 3= "
         "when not given)"},
        {"Pooling of a window taller than a vector",
         "Pooling",
         "0=0 1=3 3=1",
         {row4},
         {},
         {},
         "a window of 3 x 3 (w x h) does not fit the 4 x 1 plane with its padding (a 1-D input is padded along its "
         "width only)"},
        {"fused ReLU of NaN", "Convolution", "0=1 1=3 11=2 6=6 9=1", {with_nan}, ones6, {{1, 1, 1}, {nan}}},
        {"fused leaky ReLU of NaN",
         "Convolution",
         "0=1 1=3 11=2 6=6 9=2 -23310=1,0.5",
         {with_nan},
         ones6,
         {{1, 1, 1}, {nan}}},
        {"fused clip of NaN",
         "Convolution",
         "0=1 1=3 11=2 6=6 9=3 -23310=2,-1,1",
         {with_nan},
         ones6,
         {{1, 1, 1}, {-1}}},
        {"fused ReLU of -inf", "Convolution", "0=1 1=3 11=2 6=6 9=1", {with_minus_inf}, ones6, {{1, 1, 1}, {0}}},
        {"fused leaky ReLU of slope 0 of -inf",
         "Convolution",
         "0=1 1=3 11=2 6=6 9=2",
         {with_minus_inf},
         ones6,
         {{1, 1, 1}, {0}}},
        {"fused leaky ReLU of -inf",
         "Convolution",
         "0=1 1=3 11=2 6=6 9=2 -23310=1,0.5",
         {with_minus_inf},
         ones6,
         {{1, 1, 1}, {-inf}}},
        {"fully connected fused clip of NaN",
         "InnerProduct",
         "0=1 2=2 9=3 -23310=2,-1,1",
         {{{2}, {nan, 1}}},
         Weights().tagged({1, 1}),
         {{1}, {-1}}},
        {"Clip of NaN", "Clip", "0=-1 1=1", {{{3}, {nan, 2, -3}}}, {}, {{3}, {-1, 1, -1}}},
        {"ShuffleChannel of one group over a vector", "ShuffleChannel", "0=1", {iota({3})}, {}, iota({3})},
        {"ShuffleChannel of one group over a matrix, reversed",
         "ShuffleChannel",
         "0=1 1=1",
         {iota({2, 3})},
         {},
         iota({2, 3})},
        {"ShuffleChannel of two groups over a matrix",
         "ShuffleChannel",
         "0=2",
         {iota({2, 3})},
         {},
         {},
         "its input is not channels that split into 2 groups (0)"},
        {"Crop of a vector by a blob's values",
         "Crop",
         "0=-233",
         {iota({6}), {{4}, {bits(1), bits(7), bits(7), bits(3)}}},
         {},
         {{3}, {1, 2, 3}}},
        {"Crop of a matrix by a blob's values",
         "Crop",
         "0=-233",
         {iota({3, 4}), {{5}, {bits(1), bits(1), bits(7), bits(2), bits(2)}}},
         {},
         {{2, 2}, {5, 6, 9, 10}}},
        {"Crop of channels by a blob's values",
         "Crop",
         "0=-233",
         {iota({3, 4, 5}), {{2, 3}, {bits(1), bits(2), bits(1), bits(2), bits(1), bits(2)}}},
         {},
         {{2, 1, 2}, {31, 32, 51, 52}}},
        {"Crop by too few values",
         "Crop",
         "0=-233",
         {iota({6}), {{3}, {bits(1), bits(0), bits(0)}}},
         {},
         {},
         "with a w offset of -233 (0) the box is read from the second input's values (the w, h, c offsets and "
         "sizes), 4 of them for a 1-D input; that input holds 3"},
        {"Crop by values outside the blob",
         "Crop",
         "0=-233",
         {iota({6}), {{4}, {1, 0, 0, 3}}},
         {},
         {},
         "the box to keep, 1077936128 values from 1065353216 along an axis of 6, is not inside it"},
        {"Scale of factors from a blob with a bias",
         "Scale",
         "0=-233 1=1",
         {iota({2, 1, 2}), {{2}, {1, 2}}},
         {},
         {},
         "a bias (1=1) with the factors from a second input (0=-233): the scale size (0) counts the biases, and the "
         "file gives none"},
        {"Bias of fewer values than channels",
         "Bias",
         "0=2",
         {zeros({3, 1, 2})},
         Weights().raw({1, 2}),
         {},
         "2 biases (0) for an input of 3 channels"},
        {"BatchNorm of fewer values than channels",
         "BatchNorm",
         "0=2",
         {zeros({3, 1, 2})},
         Weights().raw({1, 1}).raw({0, 0}).raw({1, 1}).raw({0, 0}),
         {},
         "2 channels' statistics (0) for an input of 3 channels"},
        {"BatchNorm of fewer values than rows",
         "BatchNorm",
         "0=2",
         {zeros({3, 2})},
         Weights().raw({1, 1}).raw({0, 0}).raw({1, 1}).raw({0, 0}),
         {},
         "2 channels' statistics (0) for an input of 3 rows (a 2-D input's rows are its channels)"},
    };
    for (const auto& c : cases) {
        if (c.want.shape.empty()) {
            const std::string log = refusal_log(c.type, c.params, c.inputs, c.weights);
            EXPECT_NE(log.find(std::string("layer (") + c.type + ")"), std::string::npos) << c.what << ": " << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << ": " << log;
            continue;
        }
        expect_near(run1(c.type, c.params, c.inputs, c.weights), c.want, c.what, 1e-6);
    }
}

// A fused activation (9=) gives what the same activation gives as a layer
// after the layer without it, in every kernel the layers choose (matrix
// products, few channels, direct 3x3, Winograd, packed, depthwise, grouped,
// transposed, fully connected), plain and packed, over inputs holding NaN
// and infinities: vector comparisons would turn those into numbers where
// their operands are the wrong way round.
TEST(Layers, FusedActivationsAsTheirLayers) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* type;
        const char* params;
        std::vector<int> shape;
        int weights, bias;
    } forms[] = {
        {"Convolution", "0=4 1=3 11=2 4=1 5=1 6=144", {6, 5, 7}, 144, 4},
        {"Convolution", "0=4 1=1 5=1 6=12", {3, 5, 7}, 12, 4},
        {"Convolution", "0=16 1=3 4=1 5=1 6=432", {3, 9, 11}, 432, 16},
        {"Convolution", "0=16 1=3 3=2 4=1 5=1 6=432", {3, 9, 11}, 432, 16},
        {"Convolution", "0=8 1=3 4=1 5=1 6=576", {8, 6, 6}, 576, 8},
        {"Convolution", "0=16 1=3 4=1 5=1 6=1152", {8, 20, 20}, 1152, 16},
        {"Convolution", "0=8 1=1 5=1 6=64", {8, 5, 7}, 64, 8},
        {"Convolution", "0=32 1=1 5=1 6=256", {8, 3, 5}, 256, 32},
        {"Convolution", "0=16 1=3 3=2 4=1 5=1 6=1152", {8, 9, 11}, 1152, 16},
        {"Convolution", "0=4 1=1 5=1 6=20", {5}, 20, 4},
        {"ConvolutionDepthWise", "0=8 1=3 4=1 5=1 6=72 7=8", {8, 6, 7}, 72, 8},
        {"ConvolutionDepthWise", "0=8 1=5 4=2 5=1 6=200 7=8", {8, 6, 7}, 200, 8},
        {"ConvolutionDepthWise", "0=8 1=3 4=1 5=1 6=144 7=4", {8, 5, 6}, 144, 8},
        {"Deconvolution", "0=8 1=4 3=2 4=1 5=1 6=1024", {8, 6, 9}, 1024, 8},
        {"Deconvolution", "0=4 1=3 2=2 5=1 6=72", {2, 4, 5}, 72, 4},
        {"DeconvolutionDepthWise", "0=8 1=4 3=2 4=1 5=1 6=128 7=8", {8, 4, 5}, 128, 8},
        {"InnerProduct", "0=5 1=1 2=300", {3, 4, 5}, 300, 5},
        {"InnerProduct", "0=5 1=1 2=100", {3, 20}, 100, 5},
    };
    const struct {
        int type;
        float a, b;
        const char* layer;
    } activations[] = {
        {1, 0, 0, "ReLU"},    {2, 0.1f, 0, "ReLU 0=0.1"}, {3, -1, 1, "Clip 0=-1 1=1"},
        {4, 0, 0, "Sigmoid"}, {5, 0, 0, "Mish"},          {6, 0.2f, 0.5f, "HardSwish 0=0.2 1=0.5"},
    };
    uint32_t seed = 4200;
    for (const auto& f : forms) {
        Blob in = random_blob(f.shape, seed++, -3.f, 3.f);
        // a NaN and infinities of either sign, apart enough that some
        // outputs see one of them alone
        for (size_t i = 0; i < in.v.size(); i += 29) in.v[i] = (i / 29) % 3 == 0 ? nan : (i / 29) % 3 == 1 ? inf : -inf;
        const uint32_t weight_seed = seed++, bias_seed = seed++;
        const Weights w = Weights()
                              .tagged(qvtest::random_values(f.weights, weight_seed))
                              .raw(qvtest::random_values(f.bias, bias_seed));
        for (const auto& act : activations)
            for (const bool packed : {false, true}) {
                const std::string fused = std::string(f.params) + " " + activation_params(act.type, act.a, act.b);
                const std::string what = std::string(packed ? "packed " : "") + f.type + " " + fused;
                const std::vector<Blob> apart = run_layer(f.type, f.params, {in}, 1, w, 2, packed, act.layer);
                ASSERT_EQ(apart.size(), 1u) << what;
                expect_near(run1(f.type, fused, {in}, w, packed), apart[0], what, 1e-6);
            }
    }
}

// The vector tanh, hard swish and gated activations across the whole float
// range (every 4099th bit pattern of either sign) against float64, within
// 1e-6 of the value; infinities, zeros and NaN as the limits have them.
TEST(Layers, TanhAndHardSwishAcrossTheFloatRange) {
    std::vector<float> v;
    for (uint32_t bits = 0; bits < 0x7f800000u; bits += 4099) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        v.push_back(x);
        v.push_back(-x);
    }
    const float inf = INFINITY, nan = NAN;
    for (const float x : {inf, -inf, nan, 0.f, -0.f, 0.3466f, -0.3466f, 9.1f, -9.1f, 2.5f, -2.5f}) v.push_back(x);
    while (v.size() % 13) v.push_back(0.25f);
    const Blob in{{static_cast<int>(v.size() / 13), 1, 13}, v};
    // 0 where the clamp is: the limit at -inf
    auto hard_swish = [](double x) {
        const double f = std::min(std::max(x * 0.2f + 0.5f, 0.0), 1.0);
        return f == 0.0 ? 0.0 : x * f;
    };
    const struct {
        const char* type;
        const char* params;
        std::function<double(double)> f;
    } cases[] = {
        {"TanH", "", [](double x) { return std::tanh(x); }},
        {"UnaryOp", "0=16", [](double x) { return std::tanh(x); }},
        {"HardSwish", "0=0.2 1=0.5", hard_swish},
        {"Convolution", "0=1 1=1 6=1 9=6 -23310=2,0.2,0.5", hard_swish},
    };
    for (const auto& c : cases) {
        const bool conv = std::string(c.type) == "Convolution";
        const Blob src = conv ? Blob{{1, 1, static_cast<int>(v.size())}, v} : in;
        const Blob got = run1(c.type, c.params, {src}, conv ? Weights().tagged({1.f}) : Weights());
        ASSERT_EQ(got.shape, src.shape) << c.type;
        int bad = 0;
        for (size_t i = 0; i < v.size() && bad < 5; i++) {
            const double want = c.f(v[i]);
            const float g = got.v[i];
            // zero in, zero of the same sign out (a convolution's sum of -0 is +0)
            const bool ok = std::isnan(want)   ? std::isnan(g)
                            : std::isinf(want) ? g == want
                            : v[i] == 0.f      ? g == 0.f && (conv || std::signbit(g) == std::signbit(v[i]))
                                               : std::abs(g - want) <= 1e-6 * std::abs(want) + 1e-44;
            if (!ok) bad++;
            EXPECT_TRUE(ok) << c.type << " " << c.params << " at " << v[i] << ": " << g << " for " << want;
        }
    }
}

}  // namespace
