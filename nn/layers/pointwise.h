// Internal: base of the layers that apply one float function to every value.
#pragma once

#include <type_traits>

#include "nn/layer.h"
#include "nn/layer_util.h"
#include "nn/parallel.h"

namespace ncnn {

// Applies Fn to every value in place, one channel plane per task; an Fn that
// also takes (values, count) gets whole planes (its vector kernel).
template <typename Fn>
class Pointwise : public Layer {
  public:
    Pointwise() {
        one_blob_only = true;
        support_inplace = true;
        // every value on its own: the packing does not matter
        support_packing = true;
        keeps_packing = true;
    }
    int forward_inplace(Mat& m, const Option& opt) const override {
        const Channels ch = channels_of(m);
        const Fn& fn = fn_;
        parallel_for(ch.count, opt.num_threads, m.total(), [&](int q, int) {
            float* p = static_cast<float*>(m.data) + ch.step * q;
            if constexpr (std::is_invocable_v<const Fn&, float*, size_t>)
                fn(p, ch.size);
            else
                for (size_t i = 0; i < ch.size; i++) p[i] = fn(p[i]);
        });
        return 0;
    }

  protected:
    Fn fn_;
};

}  // namespace ncnn
