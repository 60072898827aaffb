// Concat: blobs joined along one axis (0).
#include <cstring>
#include <utility>
#include <vector>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Concat : public Layer {
  public:
    Concat() {
        // packed blobs joined along the channels stay packed; others are
        // joined plain
        support_packing = true;
        keeps_packing = true;
    }
    int load_param(const ParamDict& pd) override {
        axis_ = pd.get(0, 0);
        return 0;
    }
    int forward(const std::vector<Mat>& blobs, std::vector<Mat>& tops, const Option& opt) const override {
        if (blobs.empty() || tops.size() != 1) return -1;
        bool all_packed = true;
        for (const Mat& b : blobs) all_packed = all_packed && b.elempack == 8;
        if (all_packed && blobs[0].dims == 3 && positive_axis(axis_, 3) == 0) return join_packs(blobs, tops[0], opt);
        std::vector<Mat> bottoms(blobs.size());
        for (size_t i = 0; i < blobs.size(); i++) {
            convert_packing(blobs[i], bottoms[i], 1, opt);
            if (bottoms[i].empty()) return -100;
        }
        const int dims = bottoms[0].dims;
        int64_t out[3];
        int a = 0;
        if (joined_shape(bottoms, out, a) != 0) return -1;
        Mat top = make_like_dims(dims, static_cast<int>(out[2]), static_cast<int>(out[1]), static_cast<int>(out[0]));
        if (top.empty()) return -100;
        int offset = 0;
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            int at[3] = {0, 0, 0};
            at[a] = offset;
            copy_box(b, 0, 0, 0, s[0], s[1], s[2], top, at[0], at[1], at[2], opt);
            offset += s[a];
        }
        tops[0] = top;
        return 0;
    }

    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        int64_t out[3];
        int a = 0;
        if (bottoms.empty() || tops.size() != 1 || joined_shape(bottoms, out, a) != 0) return -1;
        return shape_header(tops[0], bottoms[0].dims, out[2], out[1], out[0]) ? 0 : -1;
    }

  private:
    // Shape (c, h, w) of the plain blobs joined, and the joined axis a in
    // that order; non-zero when they do not fit together or the result is
    // past the blob limits.
    int joined_shape(const std::vector<Mat>& bottoms, int64_t out[3], int& a) const {
        const int dims = bottoms[0].dims;
        const int axis = positive_axis(axis_, dims);
        if (axis < 0 || axis >= dims) return refuse("axis (0) {} is not an axis of a {}-D blob", axis_, dims);
        a = axis + 3 - dims;
        int s0[3];
        shape3(bottoms[0], s0);
        for (int k = 0; k < 3; k++) out[k] = s0[k];
        out[a] = 0;  // the joined axis may sum past int
        for (const Mat& b : bottoms) {
            int s[3];
            shape3(b, s);
            if (b.dims != dims) return refuse("its inputs differ in rank");
            for (int k = 0; k < 3; k++)
                if (k != a && s[k] != out[k]) return refuse("its inputs differ in size off the axis joined");
            out[a] += s[a];
        }
        return blob_shape_ok(dims, out[2], out[1], out[0]) ? 0 : -1;
    }

    // Packed blobs of one plane size, one after the other along the packs.
    // The packs are copied over the threads: the inputs were mostly written
    // by several cores, and one thread copying them all would first pull
    // every plane into its own cache.
    static int join_packs(const std::vector<Mat>& blobs, Mat& top, const Option& opt) {
        const Mat& first = blobs[0];
        int64_t packs = 0;
        for (const Mat& b : blobs) {
            if (b.dims != 3 || b.w != first.w || b.h != first.h) return -1;
            packs += b.c;
        }
        if (packs > kMaxBlobAxis) return -1;
        Mat out;
        out.create(first.w, first.h, static_cast<int>(packs), first.elemsize, first.elempack);
        if (out.empty()) return -100;
        // the blob and its pack behind each output pack
        std::vector<std::pair<const Mat*, int>> source;
        source.reserve(static_cast<size_t>(packs));
        for (const Mat& b : blobs)
            for (int q = 0; q < b.c; q++) source.emplace_back(&b, q);
        const size_t plane = static_cast<size_t>(out.w) * out.h * out.elempack;
        parallel_for(static_cast<int>(packs), opt.num_threads, out.total(), [&](int p, int) {
            const Mat& b = *source[p].first;
            std::memcpy(static_cast<float*>(out.data) + out.cstep * p,
                        static_cast<const float*>(b.data) + b.cstep * source[p].second, plane * sizeof(float));
        });
        top = out;
        return 0;
    }

    int axis_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Concat)

}  // namespace ncnn
