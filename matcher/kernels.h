// Similarity kernels of the matcher, and the top-1 scan of the template table.
// The kernels use AVX2/FMA when the processor has them (checked once at run
// time) and plain code otherwise; both give the same integer scores, and the
// float score of a pair is the same in every kernel of one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "matcher/templateTable.h"

namespace Qelvaris {
namespace Kernels {

// Which score a search computes.
enum class Kind {
    Float,               // single-precision dot product
    Int16,               // signed 16-bit values, two per float slot, 32-bit wrapping sum x 2^-30
    Int16EarlyStopping,  // Int16 over 125 slots, abandoning poor records after each of five segments
};

// Float slots of the templates that early stopping is made for.
constexpr std::size_t EARLY_STOPPING_SLOTS = 125;

// For a probe the kernels read as whole cache lines.
template <typename T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::size_t ALIGNMENT = 64;

    CacheAlignedAllocator() = default;
    template <typename U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) {}

    T* allocate(std::size_t n) {
        void* p = std::aligned_alloc(ALIGNMENT, (n * sizeof(T) + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    bool operator==(const CacheAlignedAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const CacheAlignedAllocator<U>&) const {
        return false;
    }
};

// Best pair of a top-1 scan: score and record index (-1: none).
struct Best {
    float score;
    int32_t index;
};

// Plain dot product of n floats.
float dotFloat(const float* a, const float* b, std::size_t n);
// Sum of the products of n signed 16-bit values in a wrapping 32-bit integer.
int32_t dotInt16(const int16_t* a, const int16_t* b, std::size_t n);
// The score of one template of `slots` float slots (no early stopping).
float score(Kind kind, const float* probe, const float* row, std::size_t slots);

// Scans rows [begin, end) of the table and replaces `best` by every record
// whose score is strictly greater. `probe` holds table.stride() slots (zero
// padded) and is 64-byte aligned. `floors` are the four early-stopping floors.
void scanTop1(Kind kind, const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
              const float* floors, Best& best);

// True when the AVX2/FMA kernels are in use.
bool usingAvx2();

}  // namespace Kernels
}  // namespace Qelvaris
