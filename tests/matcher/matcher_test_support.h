// Shared fixtures of the matcher tests.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matcher/cppmatcher.h"
#include "tests/common/log_capture.h"

namespace Qelvaris {
namespace testing {

using qvtest::makeLogger;

inline Faceprint makeFaceprint(std::vector<float> vector, const std::string& model = "qvv5", bool compressed = false) {
    Faceprint fp;
    fp.feature_vector = std::move(vector);
    fp.sdk_version = "1.6.25368";
    fp.model_name = model;
    fp.model_options.fr_vector_compression = compressed;
    return fp;
}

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

inline std::vector<float> quantize(const std::vector<float>& unit) {
    std::vector<int16_t> values(unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i)
        values[i] = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, std::round(unit[i] * 32768.f))));
    return packInt16(values);
}

// A matcher built from a store chosen by `dbms`, with access to its internals.
class TestMatcher : public CppMatcher {
  public:
    TestMatcher(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                InternalConfig internal = InternalConfig{0, 6, 30, 1280, 720, false, false})
        : CppMatcher(options, internal, std::move(logger)) {}
    using CppMatcher::dbManager;
    using CppMatcher::mutex;
    using CppMatcher::numThreads;
    using CppMatcher::pendingException;
};

}  // namespace testing
}  // namespace Qelvaris
