#include "util/feature_vector_check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "modules/recognition_models.h"

namespace Qelvaris {
namespace Util {

namespace {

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
    // Values before packing, as the model's row gives them; 0 when the network decides or the model is unknown.
    size_t expected = 0;
    if (RecognitionModel const* model = findRecognitionModel(modelName))
        expected = compressed ? model->compressedLength : model->vectorLength;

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

std::string faceprintProblem(Faceprint const& faceprint) {
    const bool compressed = faceprint.model_options.fr_vector_compression;
    std::string problem = featureVectorProblem(faceprint.feature_vector, faceprint.model_name, compressed);
    if (!problem.empty()) return problem;
    if (faceprint.model_name.empty()) return "the faceprint names no model";
    if (findRecognitionModel(faceprint.model_name)) return {};
    return "the faceprint's model \"" + faceprint.model_name + "\" is not one of the SDK's models";
}

std::string faceprintNameProblem(std::string const& text, std::string const& what) {
    if (!isValidUtf8(text)) return what + " is not UTF-8 text";
    if (text.find('\0') != std::string::npos) return what + " holds a NUL character";
    return {};
}

std::string faceprintStateProblem(Faceprint const& faceprint) {
    std::string problem = faceprintNameProblem(faceprint.model_name, "the model name");
    if (problem.empty()) problem = faceprintNameProblem(faceprint.sdk_version, "the SDK version");
    return problem;
}

bool isValidUtf8(std::string const& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t length;
        uint32_t lowest;
        uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, lowest = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, lowest = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, lowest = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        if (size - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace Util
}  // namespace Qelvaris
