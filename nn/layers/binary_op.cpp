// BinaryOp: an arithmetic operation (0) of two blobs with broadcasting,
// or of one blob and a scalar (2) when with_scalar (1) is set.
#include <cmath>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

template <int Op>
float binary(float a, float b) {
    switch (Op) {
        case 0:
            return a + b;
        case 1:
            return a - b;
        case 2:
            return a * b;
        case 3:
            return a / b;
        case 4:
            return std::max(a, b);
        case 5:
            return std::min(a, b);
        case 6:
            return std::pow(a, b);
        case 7:
            return b - a;
        case 8:
            return b / a;
        case 9:
            return std::pow(b, a);
        case 10:
            return std::atan2(a, b);
        default:
            return std::atan2(b, a);
    }
}

// o[x] = op(a[x * sa], b[x * sb]) with strides 0 or 1; the common stride
// pairs get loops of their own so that they vectorise.
template <int Op>
void binary_row(const float* a, size_t sa, const float* b, size_t sb, float* o, int n) {
    if (sa == 1 && sb == 1)
        for (int x = 0; x < n; x++) o[x] = binary<Op>(a[x], b[x]);
    else if (sa == 1 && sb == 0)
        for (int x = 0; x < n; x++) o[x] = binary<Op>(a[x], b[0]);
    else if (sa == 0 && sb == 1)
        for (int x = 0; x < n; x++) o[x] = binary<Op>(a[0], b[x]);
    else
        for (int x = 0; x < n; x++) o[x] = binary<Op>(a[x * sa], b[x * sb]);
}

using BinaryRow = void (*)(const float*, size_t, const float*, size_t, float*, int);

BinaryRow binary_row_of(int op) {
    static const BinaryRow rows[12] = {binary_row<0>, binary_row<1>, binary_row<2>,  binary_row<3>,
                                       binary_row<4>, binary_row<5>, binary_row<6>,  binary_row<7>,
                                       binary_row<8>, binary_row<9>, binary_row<10>, binary_row<11>};
    return rows[op];
}

// Shape (c, h, w) of an operand broadcast into a blob of `dims` dimensions
// and whether it fits the other operand's shape.
struct Operand {
    int s[3];
};

Operand outer_aligned(const Mat& m, int dims) {
    // a lower-rank operand covers the outer axes: a vector runs along the
    // channels of a 3-D blob or the rows of a 2-D blob
    Operand o{{1, 1, 1}};
    const int sizes[3] = {m.dims == 3 ? m.c : (m.dims == 2 ? m.h : m.w), m.dims == 3 ? m.h : (m.dims == 2 ? m.w : 1),
                          m.dims == 3 ? m.w : 1};
    for (int k = 0; k < m.dims; k++) o.s[3 - dims + k] = sizes[k];
    return o;
}

Operand right_aligned(const Mat& m) { return {{m.dims == 3 ? m.c : 1, m.dims >= 2 ? m.h : 1, m.w}}; }

bool compatible(const Operand& a, const Operand& b) {
    for (int k = 0; k < 3; k++)
        if (a.s[k] != b.s[k] && a.s[k] != 1 && b.s[k] != 1) return false;
    return true;
}

// Whether m, of lower rank than the other operand (shape `other` in `dims`
// dimensions), runs along the outer axes. A vector does so only when its
// length is the other's outermost size (per channel, or per row of a 2-D
// blob); one of the width's length, a single channel's or row's included,
// runs along the width. A 2-D operand covers (channels, rows) where that fits.
bool runs_outer(const Mat& m, const Operand& outer, const Operand& other, int dims) {
    if (m.dims == 1) return outer.s[3 - dims] == other.s[3 - dims];
    return compatible(outer, other);
}

// How a and b broadcast: each operand's shape in the output's rank (dims)
// and the output's sizes s (c, h, w); non-zero when they do not.
int broadcast_shape(const Mat& a, const Mat& b, Operand& oa, Operand& ob, int& dims, int s[3]) {
    dims = std::max(a.dims, b.dims);
    oa = right_aligned(a), ob = right_aligned(b);
    if (a.dims < dims) {
        const Operand outer = outer_aligned(a, dims);
        if (runs_outer(a, outer, ob, dims)) oa = outer;
    }
    if (b.dims < dims) {
        const Operand outer = outer_aligned(b, dims);
        if (runs_outer(b, outer, oa, dims)) ob = outer;
    }
    if (!compatible(oa, ob)) return refuse("the two shapes do not broadcast to one");
    for (int k = 0; k < 3; k++) s[k] = std::max(oa.s[k], ob.s[k]);
    return 0;
}

// out = op(a, b) with broadcasting; out has the larger rank.
int broadcast_binary(int op, const Mat& a, const Mat& b, Mat& out, const Option& opt) {
    // an operand without values is no scalar: there is nothing to read
    if (a.empty() || b.empty()) return refuse("an operand holds no values");
    Operand oa, ob;
    int dims, s[3];
    if (broadcast_shape(a, b, oa, ob, dims, s) != 0) return -1;
    if (dims == 1)
        out.create(s[2]);
    else if (dims == 2)
        out.create(s[2], s[1]);
    else
        out.create(s[2], s[1], s[0]);
    if (out.empty()) return -100;
    // strides of each operand in its own storage, 0 along broadcast axes
    auto strides = [&](const Mat& m, const Operand& o, size_t st[3]) {
        const size_t w = o.s[2], h = o.s[1];
        const size_t cs = m.dims == 3 ? m.cstep : w * h;
        st[0] = o.s[0] == 1 ? 0 : cs;
        st[1] = o.s[1] == 1 ? 0 : w;
        st[2] = o.s[2] == 1 ? 0 : 1;
    };
    size_t sa[3], sb[3];
    strides(a, oa, sa);
    strides(b, ob, sb);
    const float* pa = static_cast<const float*>(a.data);
    const float* pb = static_cast<const float*>(b.data);
    const size_t out_cstep = dims == 3 ? out.cstep : static_cast<size_t>(s[2]) * s[1];
    const BinaryRow row = binary_row_of(op);
    parallel_for(s[0], opt.num_threads, out.total(), [&](int q, int) {
        float* o = static_cast<float*>(out.data) + out_cstep * q;
        for (int y = 0; y < s[1]; y++) {
            const float* ra = pa + sa[0] * q + sa[1] * y;
            const float* rb = pb + sb[0] * q + sb[1] * y;
            float* ro = o + static_cast<size_t>(y) * s[2];
            row(ra, sa[2], rb, sb[2], ro, s[2]);
        }
    });
    return 0;
}

class BinaryOp : public Layer {
  public:
    int load_param(const ParamDict& pd) override {
        op_ = pd.get(0, 0);
        with_scalar_ = pd.get(1, 0);
        b_ = pd.get(2, 0.f);
        if (with_scalar_) {
            one_blob_only = true;
            support_inplace = true;
        }
        // a scalar, or a second blob of the same shape and packing, applies
        // value by value; forward unpacks any other pair first
        support_packing = true;
        keeps_packing = true;
        return params_within({{0, op_}}, 0, 11) ? 0 : -1;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (with_scalar_) return Layer::forward_shape(bottoms, tops);
        Operand oa, ob;
        int dims, s[3];
        if (bottoms.size() != 2 || tops.size() != 1 || broadcast_shape(bottoms[0], bottoms[1], oa, ob, dims, s) != 0)
            return -1;
        return shape_header(tops[0], dims, s[2], s[1], s[0]) ? 0 : -1;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Channels ch = channels_of(m);
        const BinaryRow row = binary_row_of(op_);
        parallel_for(ch.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + ch.step * q;
            row(p, 1, &b_, 0, p, static_cast<int>(ch.size));
        });
        return 0;
    }
    int forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const override {
        if (bottoms.size() != 2 || tops.size() != 1) return -1;
        const Mat &a = bottoms[0], &b = bottoms[1];
        if (a.elempack == 1 && b.elempack == 1) return broadcast_binary(op_, a, b, tops[0], opt);
        if (a.dims == b.dims && a.w == b.w && a.h == b.h && a.c == b.c && a.elempack == b.elempack) {
            Mat out;
            out.create_like(a);
            if (out.empty()) return -100;
            const Channels ch = channels_of(a);
            const BinaryRow row = binary_row_of(op_);
            parallel_for(ch.count, opt.num_threads, out.total(), [&](int q, int) {
                row(static_cast<const float*>(a.data) + ch.step * q, 1, static_cast<const float*>(b.data) + ch.step * q,
                    1, static_cast<float*>(out.data) + ch.step * q, static_cast<int>(ch.size));
            });
            tops[0] = out;
            return 0;
        }
        Mat pa, pb;
        convert_packing(a, pa, 1, opt);
        convert_packing(b, pb, 1, opt);
        return broadcast_binary(op_, pa, pb, tops[0], opt);
    }

  private:
    int op_ = 0, with_scalar_ = 0;
    float b_ = 0.f;
};

}  // namespace

NCNN_DEFINE_CREATOR(BinaryOp)

}  // namespace ncnn
