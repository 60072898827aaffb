// ShuffleChannel: channels interleaved across groups (0). A 1-D or 2-D blob
// is one channel: one group leaves it as it is.
#include <cstring>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class ShuffleChannel : public Layer {
  public:
    ShuffleChannel() { one_blob_only = true; }
    int load_param(const ParamDict& pd) override {
        group_ = pd.get(0, 1);
        reverse_ = pd.get(1, 0);
        return params_within({{0, group_}}, 1, INT_MAX) ? 0 : -1;
    }
    int forward_shape(const std::vector<Mat>& bottoms, std::vector<Mat>& tops) const override {
        if (bottoms.size() != 1 || tops.size() != 1) return -1;
        const Mat& b = bottoms[0];
        // The shape pass accepts only channel counts that split evenly into the groups. A 1-D or
        // 2-D blob is accepted only with one group.
        if (b.dims == 3 ? b.c % group_ != 0 : group_ != 1) return -1;
        tops[0] = b;
        return 0;
    }
    int forward(const Mat& b, Mat& t, const Option& opt) const override {
        if (b.dims != 3 && group_ == 1) {
            t = b;
            return 0;
        }
        if (b.dims != 3 || b.c % group_ != 0)
            return refuse("its input is not channels that split into {} groups (0)", group_);
        // reverse swaps the roles of group count and group size, which gives the inverse
        // permutation.
        const int groups = reverse_ ? b.c / group_ : group_;
        const int per_group = b.c / groups;
        t.create(b.w, b.h, b.c);
        // -100 reports that the output could not be allocated.
        if (t.empty()) return -100;
        const size_t plane = static_cast<size_t>(b.w) * b.h * sizeof(float);
        parallel_for(b.c, opt.num_threads, t.total(), [&](int src, int) {
            // With c 6 and group 2, sources 0..5 go to 0,2,4,1,3,5. With reverse set, 2 goes back
            // to 1.
            const int dst = (src % per_group) * groups + src / per_group;
            std::memcpy(t.channel(dst).data, b.channel(src).data, plane);
        });
        return 0;
    }

  private:
    int group_ = 1, reverse_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(ShuffleChannel)

}  // namespace ncnn
