// Internal: base of the layers that apply one float function to every value.
#pragma once

#include <algorithm>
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

// The gate of the hard activations, clamp(alpha * x + beta, 0, 1), alpha
// and beta their parameters 0 and 1.
struct HardGate {
    float alpha = 0.2f, beta = 0.5f;
    float gate(float v) const { return std::min(std::max(v * alpha + beta, 0.f), 1.f); }
};

// A hard activation: Fn (a HardGate) with the gate's parameters read.
template <typename Fn>
class HardGated : public Pointwise<Fn> {
  public:
    int load_param(const ParamDict& pd) override {
        const HardGate defaults;
        this->fn_.alpha = pd.get(0, defaults.alpha);
        this->fn_.beta = pd.get(1, defaults.beta);
        return 0;
    }
};

}  // namespace ncnn
