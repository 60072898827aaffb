// Faceprints made by the tests and benchmarks: random unit vectors and their 16-bit packed form.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sdk/qv_types.h"

namespace qvtest {

inline Qelvaris::Faceprint makeFaceprint(std::vector<float> vector, const std::string& model = "qvv5",
                                         bool compressed = false) {
    Qelvaris::Faceprint fp;
    fp.feature_vector = std::move(vector);
    fp.sdk_version = Qelvaris::SDK_VERSION;
    fp.model_name = model;
    fp.model_options.fr_vector_compression = compressed;
    return fp;
}

// A direction drawn evenly from the unit sphere of `n` dimensions, as a recogniser's vectors lie on it.
inline std::vector<float> randomUnitVector(std::mt19937& random, std::size_t n) {
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    float norm = 0.f;
    for (float& x : v) {
        x = normal(random);
        norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

// 16-bit values packed two per float slot.
inline std::vector<float> packInt16(const std::vector<int16_t>& values) {
    std::vector<float> slots((values.size() + 1) / 2, 0.f);
    std::memcpy(slots.data(), values.data(), values.size() * sizeof(int16_t));
    return slots;
}

// A unit vector in the compressed form: each value times 32768, rounded, packed two per slot.
inline std::vector<float> quantize(const std::vector<float>& unit) {
    std::vector<int16_t> values(unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i)
        values[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, std::round(unit[i] * 32768.f))));
    return packInt16(values);
}

}  // namespace qvtest
