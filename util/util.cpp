#include "util/util.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Qelvaris {
namespace Util {

void softmax(double* values, size_t n) {
    if (n == 0) return;
    // Working relative to the largest value keeps exp() from overflowing.
    double largest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) largest = std::max(largest, values[i]);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += std::exp(values[i] - largest);
    const double logSum = std::log(sum) + largest;
    for (size_t i = 0; i < n; ++i) values[i] = std::exp(values[i] - logSum);
}

}  // namespace Util
}  // namespace Qelvaris
