/*
 * Checks that softmax rewrites a double array in place to match known outputs within 1e-12,
 * including very large and very negative scores and a single element, and that a zero length
 * writes nothing.
 */
#include "util/util.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

using Qelvaris::Util::softmax;

TEST(SoftmaxTest, KnownInputs) {
    struct Case {
        std::vector<double> input;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {{0.0, 0.0}, {0.5, 0.5}},
        {{1000.0, 0.0}, {1.0, std::exp(-1000.0)}},  // no overflow for large scores
        {{-1000.0, -1000.0}, {0.5, 0.5}},           // nor underflow to 0/0
        {{3.5}, {1.0}},
        {{1.0, 2.0, 3.0, 4.0}, {0.03205860328008499, 0.08714431874203257, 0.23688281808991013, 0.6439142598879722}},
    };
    for (const Case& c : cases) {
        // The input is copied because softmax overwrites its array and the cases stay const.
        std::vector<double> values = c.input;
        softmax(values.data(), values.size());
        // Each index is checked on its own, so one failure reports its position.
        for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.expected[i], 1e-12) << "index " << i;
    }
}

TEST(SoftmaxTest, EmptyInputTouchesNothing) {
    double sentinel = 42.0;
    // A length of zero with a pointer to one real double: any write at all would change the
    // sentinel.
    softmax(&sentinel, 0);
    EXPECT_EQ(sentinel, 42.0);
}
