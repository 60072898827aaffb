// Softmax along one axis (0).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "nn/layer_types.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

namespace {

class Softmax : public Layer {
  public:
    Softmax() {
        one_blob_only = true;
        support_inplace = true;
    }
    int load_param(const ParamDict& pd) override {
        axis_ = pd.get(0, 0);
        // files written before the axis convention was fixed count axes
        // differently and cannot be run correctly
        const int fixed = pd.get(1, 0);
        return fixed == 0 && axis_ != 0
                   ? refuse("axis (0) {} without parameter 1=1 counts axes the old way, which is not run", axis_)
                   : 0;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const int axis = axis_ < 0 ? axis_ + m.dims : axis_;
        if (axis < 0 || axis >= m.dims) return refuse("axis (0) {} is not an axis of a {}-D blob", axis_, m.dims);
        const int a = axis + 3 - m.dims;  // 0 = c, 1 = h, 2 = w
        const size_t cs = m.dims == 3 ? m.cstep : static_cast<size_t>(m.w) * m.h;
        const int size[3] = {m.dims == 3 ? m.c : 1, m.dims >= 2 ? m.h : 1, m.w};
        const size_t stride[3] = {cs, static_cast<size_t>(m.w), 1};
        // lines along axis a: iterate over the other two axes
        const int o1 = a == 0 ? 1 : 0, o2 = a == 2 ? 1 : 2;
        const int n = size[a];
        const int lines = size[o1] * size[o2];
        // An exponential costs some tens of plain loads or multiply-adds.
        // Lines go to the threads in runs of some thousand values: a line
        // along the channels is often only a few values long.
        constexpr size_t kExpCost = 64;
        const int per_task = std::max(1, 1024 / std::max(n, 1));
        const int tasks = (lines + per_task - 1) / per_task;
        parallel_for(tasks, opt.num_threads, m.total() * kExpCost, [&](int task, int) {
            const int l1 = static_cast<int>(std::min<int64_t>(lines, int64_t{task + 1} * per_task));
            for (int l = task * per_task; l < l1; l++) {
                float* p = static_cast<float*>(m.data) + stride[o1] * (l / size[o2]) + stride[o2] * (l % size[o2]);
                const size_t st = stride[a];
                float mx = -FLT_MAX;
                for (int i = 0; i < n; i++) mx = std::max(mx, p[st * i]);
                if (mx == INFINITY) {
                    // the infinite values share the whole weight, as the
                    // limit of large finite ones does; a NaN (which the
                    // maximum skips) makes the whole line NaN, as it does
                    // through the exponentials below
                    int infinite = 0;
                    bool nan = false;
                    for (int i = 0; i < n; i++) {
                        infinite += p[st * i] == INFINITY;
                        nan |= std::isnan(p[st * i]);
                    }
                    const float share = nan ? NAN : 1.f / infinite, rest = nan ? NAN : 0.f;
                    for (int i = 0; i < n; i++) p[st * i] = p[st * i] == INFINITY ? share : rest;
                    continue;
                }
                float sum = 0.f;
                for (int i = 0; i < n; i++) {
                    p[st * i] = std::exp(p[st * i] - mx);
                    sum += p[st * i];
                }
                for (int i = 0; i < n; i++) p[st * i] /= sum;
            }
        });
        return 0;
    }

  private:
    int axis_ = 0;
};

}  // namespace

NCNN_DEFINE_CREATOR(Softmax)

}  // namespace ncnn
