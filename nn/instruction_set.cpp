/*
 * Reads the processor's features once, at the first call: AVX-512F counts only with AVX2 and FMA,
 * and lacking either gives plain AVX.
 */
#include "nn/instruction_set.h"

namespace ncnn {

InstructionSet instruction_set() {
    static const InstructionSet level = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return InstructionSet::avx;
        return __builtin_cpu_supports("avx512f") ? InstructionSet::avx512 : InstructionSet::avx2;
    }();
    return level;
}

}  // namespace ncnn
