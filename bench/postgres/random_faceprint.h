// Random unit-length faceprints of the default recogniser's size for the PostgreSQL benchmarks.
#pragma once

#include <cstddef>
#include <random>

#include "sdk/qv_types.h"
#include "tests/common/faceprints.h"

namespace Qelvaris {
namespace bench {

inline Faceprint randomFaceprint(std::mt19937& random, std::size_t slots) {
    return qvtest::makeFaceprint(qvtest::randomUnitVector(random, slots));
}

}  // namespace bench
}  // namespace Qelvaris
