// Internal: the instruction-set level the kernels run at, chosen once for
// the whole library (the runtime's kernel tables and the matcher's scan).
#pragma once

namespace ncnn {

// Levels the kernels are compiled for, lowest first; each includes the ones
// before it.
enum class InstructionSet {
    avx,     // AVX alone, the least a processor the system accepts has
    avx2,    // AVX2 with FMA
    avx512,  // AVX-512F besides AVX2 and FMA
};

// The highest level this processor and its operating system support, read
// once at the first call. Called only after the processor check, never from
// a static initialiser.
InstructionSet instruction_set();

}  // namespace ncnn
