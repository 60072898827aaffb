/*
 * Computes template similarity, either as float dot products or as dot products of signed 16-bit
 * values packed two per float slot, summed in wrapping 32-bit arithmetic and scaled by 2^-30, and
 * scans a range of table rows for the highest score. Each public entry asks usingAvx2 and routes
 * to either the AVX2/FMA routines or the plain loops, and both give the same integer sums. The
 * early-stopping scan scores a row segment by segment and can drop it as soon as its running score
 * falls below a floor, so a poor row may cost only its first segments.
 */
#include "matcher/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "nn/instruction_set.h"

namespace Qelvaris {
namespace Kernels {

namespace {

// Turns the integer sum into the float score; the largest single product, (-32768)·(-32768) =
// 2^30, scales to 1.0.
constexpr float QUANTIZED_SCALE = 1.0f / 1073741824.0f;  // 2^-30
// Early stopping: value boundaries of the five segments of a 250-value template.
constexpr std::array<std::size_t, 6> SEGMENT_BOUNDS{0, 25, 50, 100, 125, 250};
// Two values per slot: 125 slots give 250 values, the last bound of SEGMENT_BOUNDS.
constexpr std::size_t EARLY_STOPPING_VALUES = 2 * EARLY_STOPPING_SLOTS;
constexpr std::size_t CHUNK_VALUES = 16;  // 16-bit values per 256-bit register
// Rounded up: 250 values need 16 chunks of 16, that is 256 values, so the last chunk holds 6
// padding values.
constexpr std::size_t EARLY_STOPPING_CHUNKS = (EARLY_STOPPING_VALUES + CHUNK_VALUES - 1) / CHUNK_VALUES;

// Slot s of a float array holds values 2s and 2s+1.
const int16_t* values(const float* slots) { return reinterpret_cast<const int16_t*>(slots); }

// ---- plain code, for processors without AVX2/FMA ----------------------------

float dotFloatPlain(const float* a, const float* b, std::size_t n) {
    float sum = 0.f;
    // Adds strictly left to right, so its rounding differs from the blocked FMA order of
    // dotFloatAvx2, and the two paths may differ in the last bits.
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

int32_t dotInt16Plain(const int16_t* a, const int16_t* b, std::size_t n) {
    // Each product fits in 31 bits; the sum wraps as unsigned arithmetic does.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t(a[i]) * int32_t(b[i]));
    // Two products of 2^30 add up to 2^31, which comes back as -2^31, the same bits
    // _mm256_madd_epi16 gives for that pair.
    return static_cast<int32_t>(sum);
}

// ---- AVX2/FMA ---------------------------------------------------------------

#define QV_AVX2 __attribute__((target("avx2,fma")))

// Folds the upper 128-bit half onto the lower, then lanes 2–3 onto 0–1, then lane 1 onto 0,
// leaving the sum of all eight lanes in lane 0.
QV_AVX2 inline float horizontalSum(__m256 v) {
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
    return _mm_cvtss_f32(_mm_add_ss(sum2, _mm_movehdup_ps(sum2)));
}

// The same three-step fold for eight 32-bit integers; its additions wrap as the scalar uint32 sum
// does.
QV_AVX2 inline int32_t horizontalSum(__m256i v) {
    const __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i sum2 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtsi128_si32(_mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1))));
}

// Lanes [0, count) set, for a masked load of the last partial register.
QV_AVX2 inline __m256i tailMask(std::size_t count) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Lane j is all ones when count > j, so count 3 sets lanes 0–2; the masked load reads only the
    // set lanes and gives zero in the others, so nothing past n is read.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

// The summation order depends on n alone, so every caller gets the same score.
QV_AVX2 inline float dotFloatAvx2(const float* a, const float* b, std::size_t n) {
    // Four independent accumulators let consecutive FMAs overlap instead of each waiting on the
    // previous result.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
    }
    // For n = 125 this runs three 32-blocks (to 96), then three 8-blocks (to 120), then a masked
    // tail of 5.
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    if (i < n) {
        const __m256i mask = tailMask(n - i);
        acc0 = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask), acc0);
    }
    // The accumulators always combine in the same fixed tree, so the result depends on n and not
    // on the data.
    return horizontalSum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
}

// Pairwise 16-bit multiply-add into 32-bit lanes; hardware arithmetic wraps.
QV_AVX2 inline int32_t dotInt16Avx2(const int16_t* a, const int16_t* b, std::size_t n) {
    // Each madd multiplies 16 pairs and adds adjacent products into 8 int32 lanes; two
    // accumulators cover 32 values per step.
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const auto* pa = reinterpret_cast<const __m256i*>(a + i);
        const auto* pb = reinterpret_cast<const __m256i*>(b + i);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(pa), _mm256_loadu_si256(pb)));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_loadu_si256(pa + 1), _mm256_loadu_si256(pb + 1)));
    }
    // For n = 250 this gives seven 32-value steps (to 224) and one 16-value step (to 240); the
    // last 10 values go through dotInt16Plain.
    for (; i + 16 <= n; i += 16)
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
    const uint32_t head = static_cast<uint32_t>(horizontalSum(_mm256_add_epi32(acc0, acc1)));
    // Adding as uint32 keeps the sum wrapping, so the total equals dotInt16Plain over the whole
    // range.
    return static_cast<int32_t>(head + static_cast<uint32_t>(dotInt16Plain(a + i, b + i, n - i)));
}

QV_AVX2 void scanFloatAvx2(const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
                           Best& best) {
    const std::size_t slots = table.slots();
    for (std::size_t i = begin; i < end; ++i) {
        const float s = dotFloatAvx2(probe, table.row(i), slots);
        // Only a strictly greater score replaces best, so on a tie the earlier row, or the
        // incoming best, stays.
        if (s > best.score) best = {s, static_cast<int32_t>(i)};
    }
}

QV_AVX2 void scanInt16Avx2(const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
                           Best& best) {
    // The float slots of a row hold twice as many int16 values.
    const std::size_t n = 2 * table.slots();
    for (std::size_t i = begin; i < end; ++i) {
        const float s = static_cast<float>(dotInt16Avx2(values(probe), values(table.row(i)), n)) * QUANTIZED_SCALE;
        if (s > best.score) best = {s, static_cast<int32_t>(i)};
    }
}

// The probe split into one zero-padded copy per segment, so that a segment's
// sum is whole-register multiply-adds over the chunks the segment touches.
struct SegmentedProbe {
    // Five copies of 256 values each, 32-byte aligned for _mm256_load_si256; values outside
    // segment k's bounds stay zero, so a chunk that straddles a bound adds only segment k's
    // products.
    alignas(32) int16_t values[SEGMENT_BOUNDS.size() - 1][EARLY_STOPPING_CHUNKS * CHUNK_VALUES];

    explicit SegmentedProbe(const int16_t* probe) {
        std::memset(values, 0, sizeof(values));
        // Segment 1 copies probe values 25–49 to the same offsets; its scan reads chunks 1–3
        // (values 16–63), and values 16–24 and 50–63 meet zeros.
        for (std::size_t k = 0; k + 1 < SEGMENT_BOUNDS.size(); ++k)
            std::copy(probe + SEGMENT_BOUNDS[k], probe + SEGMENT_BOUNDS[k + 1], values[k] + SEGMENT_BOUNDS[k]);
    }
};

QV_AVX2 void scanEarlyStoppingAvx2(const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
                                   const float* floors, Best& best) {
    // Built once per scan and shared by every row.
    const SegmentedProbe segmented(values(probe));
    for (std::size_t i = begin; i < end; ++i) {
        // The aligned loads need each row to start on a 32-byte boundary; the last segment reads
        // chunks 7–15, values 112–255.
        const int16_t* row = values(table.row(i));  // padded to whole cache lines: 256 values readable
        float running = 0.f;
        bool abandoned = false;
        for (std::size_t k = 0; k + 1 < SEGMENT_BOUNDS.size(); ++k) {
            __m256i acc = _mm256_setzero_si256();
            // Starts at the chunk holding the segment's first value and goes on while a chunk
            // starts before the segment's end: for [125, 250), c runs from 7 to 15.
            for (std::size_t c = SEGMENT_BOUNDS[k] / CHUNK_VALUES; c * CHUNK_VALUES < SEGMENT_BOUNDS[k + 1]; ++c)
                acc = _mm256_add_epi32(
                    acc, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(row + c * CHUNK_VALUES)),
                                           _mm256_load_si256(reinterpret_cast<const __m256i*>(segmented.values[k] +
                                                                                              c * CHUNK_VALUES))));
            // Each segment's sum is scaled on its own and added as a float, so this score can
            // differ from the single scaled sum of scanInt16Avx2; scanPlain takes the same steps
            // in the same order.
            running += static_cast<float>(horizontalSum(acc)) * QUANTIZED_SCALE;
            // Only the first four segments have floors, and a score equal to its floor goes on;
            // after the fifth, the full score meets the usual comparison.
            if (k < 4 && floors[k] > running) {
                abandoned = true;
                break;
            }
        }
        if (!abandoned && running > best.score) best = {running, static_cast<int32_t>(i)};
    }
}

#undef QV_AVX2

// ---- plain scans -----------------------------------------------------------------

void scanPlain(Kind kind, const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
               const float* floors, Best& best) {
    for (std::size_t i = begin; i < end; ++i) {
        float s;
        if (kind == Kind::Int16EarlyStopping) {
            const int16_t* row = values(table.row(i));
            s = 0.f;
            bool abandoned = false;
            for (std::size_t k = 0; k + 1 < SEGMENT_BOUNDS.size() && !abandoned; ++k) {
                const std::size_t lo = SEGMENT_BOUNDS[k];
                // Summing just the segment's own values gives the same integer as the zero-padded
                // chunks of the AVX2 scan.
                s += static_cast<float>(dotInt16Plain(values(probe) + lo, row + lo, SEGMENT_BOUNDS[k + 1] - lo)) *
                     QUANTIZED_SCALE;
                abandoned = k < 4 && floors[k] > s;
            }
            if (abandoned) continue;
        } else {
            // score checks usingAvx2 again, which is false here, so it reaches the plain kernels.
            s = score(kind, probe, table.row(i), table.slots());
        }
        if (s > best.score) best = {s, static_cast<int32_t>(i)};
    }
}

}  // namespace

bool usingAvx2() { return ncnn::instruction_set() >= ncnn::InstructionSet::avx2; }

float dotFloat(const float* a, const float* b, std::size_t n) {
    return usingAvx2() ? dotFloatAvx2(a, b, n) : dotFloatPlain(a, b, n);
}

int32_t dotInt16(const int16_t* a, const int16_t* b, std::size_t n) {
    return usingAvx2() ? dotInt16Avx2(a, b, n) : dotInt16Plain(a, b, n);
}

float score(Kind kind, const float* probe, const float* row, std::size_t slots) {
    if (kind == Kind::Float) return dotFloat(probe, row, slots);
    // Any kind other than Float is scored here as Int16 over 2·slots values, without early
    // stopping.
    return static_cast<float>(dotInt16(values(probe), values(row), 2 * slots)) * QUANTIZED_SCALE;
}

void scanTop1(Kind kind, const float* probe, const TemplateTable& table, std::size_t begin, std::size_t end,
              const float* floors, Best& best) {
    // The plain scan handles all three kinds itself.
    if (!usingAvx2()) return scanPlain(kind, probe, table, begin, end, floors, best);
    switch (kind) {
        case Kind::Float:
            return scanFloatAvx2(probe, table, begin, end, best);
        case Kind::Int16:
            return scanInt16Avx2(probe, table, begin, end, best);
        case Kind::Int16EarlyStopping:
            return scanEarlyStoppingAvx2(probe, table, begin, end, floors, best);
    }
}

}  // namespace Kernels
}  // namespace Qelvaris
