// Random unit-length faceprints of the default recogniser's size for the PostgreSQL benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>

#include "sdk/qv_types.h"

namespace Qelvaris {
namespace bench {

inline Faceprint randomFaceprint(std::mt19937& random, std::size_t slots) {
    std::normal_distribution<float> normal;
    Faceprint faceprint;
    faceprint.feature_vector.resize(slots);
    float norm = 0.f;
    for (float& x : faceprint.feature_vector) {
        x = normal(random);
        norm += x * x;
    }
    for (float& x : faceprint.feature_vector) x /= std::sqrt(norm);
    faceprint.model_name = "qvv5";
    faceprint.sdk_version = "1.6.25368";
    return faceprint;
}

}  // namespace bench
}  // namespace Qelvaris
