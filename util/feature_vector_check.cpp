#include "util/feature_vector_check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Qelvaris {
namespace Util {

namespace {

// Values a model's plain vector holds, 0 when the network decides. FULL ("qvv4") is projected to 250 values
// before packing.
struct ModelLength {
    const char* name;
    size_t plain;
    size_t packed;
};
constexpr ModelLength MODEL_LENGTHS[] = {{"lite", 128, 128}, {"qvv4", 512, 250}};

// Slack of a vector normalised in single precision: far above the rounding of a 512-value sum.
constexpr double FLOAT_SLACK = 1e-3;
// One quantisation step is 2^-15; rounding moves each value by at most half a step.
constexpr double HALF_STEP = 1.0 / 65536.0;

std::string lengthProblem(size_t values, size_t expected, std::string const& modelName) {
    return "the feature vector holds " + std::to_string(values) + " values where model \"" + modelName + "\" gives " +
           std::to_string(expected);
}

std::string normProblem(double norm) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", norm);
    return std::string("the feature vector is not of unit length (length ") + text + ")";
}

}  // namespace

std::string featureVectorProblem(std::vector<float> const& values, std::string const& modelName, bool compressed) {
    if (values.empty()) {
        return "the faceprint has no feature vector";
    }
    size_t expected = 0;
    for (ModelLength const& model : MODEL_LENGTHS) {
        if (modelName == model.name) expected = compressed ? model.packed : model.plain;
    }

    if (!compressed) {
        if (expected != 0 && values.size() != expected) return lengthProblem(values.size(), expected, modelName);
        double squares = 0.0;
        for (float v : values) {
            if (!std::isfinite(v)) return "the feature vector holds a value that is not finite";
            squares += double{v} * v;
        }
        const double norm = std::sqrt(squares);
        if (!(std::fabs(norm - 1.0) <= FLOAT_SLACK)) return normProblem(norm);
        return {};
    }

    // Two 16-bit values per slot; an odd count was padded with a zero, so the slot count is what tells.
    if (expected != 0 && values.size() != (expected + 1) / 2)
        return lengthProblem(values.size() * 2, expected, modelName);
    std::vector<int16_t> quantized(values.size() * 2);
    std::memcpy(quantized.data(), values.data(), quantized.size() * sizeof(int16_t));
    int64_t squares = 0;
    for (int16_t q : quantized) squares += int64_t{q} * q;
    const double norm = std::sqrt(static_cast<double>(squares)) / 32768.0;
    // Rounding moves the length by at most half a step per value (Euclidean sum), and +1.0 saturates one
    // step short.
    const double slack = FLOAT_SLACK + std::sqrt(static_cast<double>(quantized.size())) * HALF_STEP + 2 * HALF_STEP;
    if (!(std::fabs(norm - 1.0) <= slack)) return normProblem(norm);
    return {};
}

}  // namespace Util
}  // namespace Qelvaris
