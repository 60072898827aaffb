// 1:1 similarity and the search kernels against plain reference arithmetic.
#include <gtest/gtest.h>

#include "matcher/kernels.h"
#include "matcher_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

// Sums in double as the exact reference; reads `b` at every index of `a`, so `b` must be at least
// as long.
double referenceDot(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * b[i];
    return sum;
}

// Signed 16-bit products summed in a wrapping 32-bit integer, times 2^-30.
float referenceQuantized(const std::vector<float>& a, const std::vector<float>& b) {
    // Each float's four bytes are read as two int16 values, so n floats give 2n values.
    std::vector<int16_t> x(2 * a.size()), y(2 * b.size());
    std::memcpy(x.data(), a.data(), x.size() * 2);
    std::memcpy(y.data(), b.data(), y.size() * 2);
    // The sum is kept unsigned so that it wraps modulo 2^32; the cast back to int32 gives the
    // wrapped signed total.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += static_cast<uint32_t>(int32_t(x[i]) * int32_t(y[i]));
    return static_cast<float>(static_cast<int32_t>(sum)) * std::ldexp(1.f, -30);
}

}  // namespace

TEST(Similarity, PlainScores) {
    std::mt19937 random(1);
    const auto unit = randomUnitVector(random, 512);
    float similarity = -7.f;
    // False picks the float path; identical unit vectors score about 1, and the orthogonal e0 and
    // e1 below score exactly 0.
    ASSERT_EQ(Matcher::getSimilarity(unit, unit, similarity, false), ErrorCode::NO_ERROR);
    EXPECT_NEAR(similarity, 1.f, 1e-5);
    std::vector<float> e0(128, 0.f), e1(128, 0.f);
    e0[0] = e1[1] = 1.f;
    ASSERT_EQ(Matcher::getSimilarity(e0, e1, similarity), ErrorCode::NO_ERROR);
    EXPECT_EQ(similarity, 0.f);

    similarity = -7.f;
    // Vectors of unequal length fail on both paths and leave `similarity` at -7.
    EXPECT_EQ(Matcher::getSimilarity(std::vector<float>(128), std::vector<float>(512), similarity, false),
              ErrorCode::FAILED);
    EXPECT_EQ(Matcher::getSimilarity(std::vector<float>(128), std::vector<float>(512), similarity, true),
              ErrorCode::FAILED);
    EXPECT_EQ(similarity, -7.f);
    for (bool quantized : {false, true}) {
        // Empty vectors are accepted on both paths and score 0.
        ASSERT_EQ(Matcher::getSimilarity({}, {}, similarity, quantized), ErrorCode::NO_ERROR);
        EXPECT_EQ(similarity, 0.f);
    }
}

TEST(Similarity, QuantizedScores) {
    std::vector<int16_t> a(250, 0), b(250, 0);
    // A single nonzero pair: 32767 × 32767 = 1073676289, times 2^-30, about 0.99994. Negating one
    // side flips the sign.
    a[17] = b[17] = 32767;
    float similarity = 0.f;
    ASSERT_EQ(Matcher::getSimilarity(packInt16(a), packInt16(b), similarity, true), ErrorCode::NO_ERROR);
    EXPECT_EQ(similarity, static_cast<float>(32767 * 32767) * std::ldexp(1.f, -30));
    b[17] = -32767;
    ASSERT_EQ(Matcher::getSimilarityQuantized(packInt16(a), packInt16(b), similarity), ErrorCode::NO_ERROR);
    EXPECT_EQ(similarity, -static_cast<float>(32767 * 32767) * std::ldexp(1.f, -30));

    // -32768 squared, 250 times: the 32-bit sum wraps, in every code path alike.
    const std::vector<float> extreme = packInt16(std::vector<int16_t>(250, -32768));
    ASSERT_EQ(Matcher::getSimilarityQuantized(extreme, extreme, similarity), ErrorCode::NO_ERROR);
    EXPECT_EQ(similarity, referenceQuantized(extreme, extreme));
}

TEST(Similarity, KernelsMatchReferenceAtEveryLength) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int> value(-32768, 32767);
    // Every length from 1 to 80, so that each remainder the kernels might leave over is met. The
    // float score may drift from the double sum by 1e-6; the int16 score must match exactly.
    for (std::size_t n = 1; n <= 80; ++n) {
        const auto a = randomUnitVector(random, n), b = randomUnitVector(random, n);
        float similarity = 0.f;
        Matcher::getSimilarity(a, b, similarity);
        EXPECT_NEAR(similarity, referenceDot(a, b), 1e-6) << n;

        std::vector<int16_t> x(2 * n), y(2 * n);
        for (auto& v : x) v = static_cast<int16_t>(value(random));
        for (auto& v : y) v = static_cast<int16_t>(value(random));
        Matcher::getSimilarityQuantized(packInt16(x), packInt16(y), similarity);
        EXPECT_EQ(similarity, referenceQuantized(packInt16(x), packInt16(y))) << n;
    }
}

TEST(Similarity, TableScanAgreesWithPairwiseScores) {
    std::mt19937 random(5);
    // For each row length, forty quantised rows. A row one value longer is refused, because the
    // table keeps the length of its first row. Row 1 must start on a 64-byte boundary.
    for (std::size_t slots : {125u, 128u, 250u}) {
        TemplateTable table;
        std::vector<std::vector<float>> rows;
        for (int i = 0; i < 40; ++i) {
            rows.push_back(quantize(randomUnitVector(random, 2 * slots)));
            ASSERT_TRUE(table.append(rows.back(), "id", "uuid"));
        }
        EXPECT_FALSE(table.append(std::vector<float>(slots + 1), "id", "uuid"));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(table.row(1)) % 64, 0u);
        const auto probe = rows[7];
        // The probe is zero-padded to the table's stride, so the padding adds nothing to any dot
        // product.
        std::vector<float, Kernels::CacheAlignedAllocator<float>> padded(table.stride(), 0.f);
        std::copy(probe.begin(), probe.end(), padded.begin());
        // Floors of -1 and a starting best of -2 let no row be abandoned or fall below the start,
        // so the scan must give the first highest pairwise score (strict >).
        const float floors[4] = {-1.f, -1.f, -1.f, -1.f};
        for (Kernels::Kind kind : {Kernels::Kind::Float, Kernels::Kind::Int16}) {
            Kernels::Best best{-2.f, -1};
            Kernels::scanTop1(kind, padded.data(), table, 0, table.size(), floors, best);
            int expected = -1;
            float bestScore = -2.f;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const float s = Kernels::score(kind, probe.data(), rows[i].data(), slots);
                if (s > bestScore) {
                    bestScore = s;
                    expected = static_cast<int>(i);
                }
            }
            EXPECT_EQ(best.index, expected);
            EXPECT_EQ(best.score, bestScore);
        }
    }
}

TEST(Similarity, TableFindsItsUuidsThroughAppendsAndRemovals) {
    // UUIDs of every length the table keeps apart: short, a canonical one, and longer ones (kept elsewhere), one
    // with a NUL byte.
    const std::vector<std::string> uuids = {"u0", "0f8c2a5e-9d41-4b7a-8e3c-1a2b3c4d5e6f",       std::string(37, 'x'),
                                            "u3", std::string("long\0") + std::string(60, 'y'), "u5",
                                            "u6"};
    TemplateTable table;
    // Rows 0 to 6 hold u0, the canonical UUID, the 37 x's, u3, the long one, u5 and u3 again; u6
    // is never appended.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(table.append({1.f, 0.f}, "id", uuids[i]));
    ASSERT_TRUE(table.append({0.f, 1.f}, "again", "u3"));  // a UUID held twice
    const auto holdsEach = [&] {
        std::vector<bool> held;
        for (const std::string& uuid : uuids) held.push_back(table.holds(uuid));
        return held;
    };
    const auto rows = [&] {
        std::vector<std::string> held;
        for (std::size_t i = 0; i < table.size(); ++i) held.push_back(table.uuid(i));
        return held;
    };
    EXPECT_EQ(holdsEach(), (std::vector<bool>{true, true, true, true, true, true, false}));
    // The last rows fill the holes: each is still found where it now is, with its UUID exactly.
    EXPECT_EQ(table.eraseRows({2, 0}), 2u);
    EXPECT_EQ(holdsEach(), (std::vector<bool>{false, true, false, true, true, true, false}));
    EXPECT_EQ(rows(), (std::vector<std::string>{uuids[5], uuids[1], "u3", uuids[3], uuids[4]}));
    // u3 is held twice, so two removals succeed and the third finds nothing.
    EXPECT_TRUE(table.eraseUuid("u3"));
    EXPECT_TRUE(table.eraseUuid("u3"));
    EXPECT_FALSE(table.eraseUuid("u3"));
    EXPECT_EQ(holdsEach(), (std::vector<bool>{false, true, false, false, true, true, false}));
    ASSERT_TRUE(table.append({1.f, 0.f}, "id", "u6"));
    std::vector<std::string> held = rows();
    // Sorted because the test does not fix the order of rows after removals and an append.
    std::sort(held.begin(), held.end());
    std::vector<std::string> expected{uuids[1], uuids[4], uuids[5], "u6"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected);
    table.clear();
    EXPECT_EQ(holdsEach(), std::vector<bool>(uuids.size(), false));
}

TEST(Similarity, TableDropsARowByUuidKeepingEveryOtherRowWhole) {
    // Row k holds {k, -k, k} and the identity "id k" under UUID "u k": whatever moves, each stays together.
    TemplateTable table;
    for (int k = 0; k < 6; ++k) {
        const float value = static_cast<float>(k);
        ASSERT_TRUE(table.append({value, -value, value}, "id " + std::to_string(k), "u " + std::to_string(k)));
    }
    const auto whole = [&] {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const int k = std::stoi(table.uuid(i).substr(2));
            const float value = static_cast<float>(k);
            if (table.identity(i) != "id " + std::to_string(k) || table.row(i)[0] != value ||
                table.row(i)[1] != -value || table.row(i)[2] != value || !table.holds(table.uuid(i)))
                return false;
        }
        return true;
    };
    // The last row, a middle one (the last takes its place), the first, one not held, then the rest.
    for (const char* uuid : {"u 5", "u 2", "u 0"}) {
        EXPECT_TRUE(table.eraseUuid(uuid)) << uuid;
        EXPECT_FALSE(table.holds(uuid)) << uuid;
        EXPECT_TRUE(whole()) << uuid;
    }
    // Already removed: nothing is erased and three rows remain.
    EXPECT_FALSE(table.eraseUuid("u 2"));
    EXPECT_EQ(table.size(), 3u);
    for (const char* uuid : {"u 1", "u 3", "u 4"}) EXPECT_TRUE(table.eraseUuid(uuid)) << uuid;
    EXPECT_TRUE(table.empty());
    // Emptying the table resets its row length to 0, so a two-value template is accepted
    // afterwards.
    EXPECT_EQ(table.slots(), 0u);
    // An empty table takes templates of any length again.
    EXPECT_TRUE(table.append({1.f, 0.f}, "id", "u"));
    EXPECT_TRUE(table.holds("u"));
}
