// The runtime's kernels at a level below this processor's own: linked into a
// copy of the nn tests, this definition of the level takes the place of the
// library's at link time (the library's object that holds it is then never
// pulled from the archive; were it pulled, the link would fail on a second
// definition rather than run at the wrong level). QV_LEVEL_CAP names the
// highest level the copy may use.
#include <gtest/gtest.h>

#include <algorithm>

#include "nn/instruction_set.h"
#include "nn/kernels.h"

namespace ncnn {

InstructionSet instruction_set() {
    static const InstructionSet level = [] {
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        return std::min(InstructionSet::QV_LEVEL_CAP, avx2 ? InstructionSet::avx2 : InstructionSet::avx);
    }();
    return level;
}

}  // namespace ncnn

// The wide tile is the AVX-512 kernel: a capped run must not reach it.
TEST(InstructionLevel, CapHolds) { EXPECT_EQ(ncnn::kernels().gemm_tile_wide, nullptr); }
