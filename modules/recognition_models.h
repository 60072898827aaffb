// Every recognition model the SDK knows, one row each: the name its faceprints and collections carry, where its
// network comes from, how a face chip is fed to it, the vectors it gives, its match-probability curve and whether
// it is meant for 1:1 comparison only. The recogniser and its network, the start-up check, the feature-vector
// check, the match probability and the collection operations all read these rows; a new model is a new row (and
// its network). Header only, so that the check of incoming vectors in util/ reads the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/qv_types.h"

namespace Qelvaris {

// Model files of the file-backed recognition networks in models_path, and the download scripts that a
// missing-model message names.
constexpr const char* QVV4_MODEL_NAME = "face_recognition_cpu_v4.qelvaris.enc";
constexpr const char* QVV4_DOWNLOAD_NAME = "download_face_recognition_qvv4_cpu.sh";
constexpr const char* QVV5_MODEL_NAME = "face_recognition_cpu_v5.qelvaris.enc";
constexpr const char* QVV5_DOWNLOAD_NAME = "download_face_recognition_qvv5_cpu.sh";
constexpr const char* QVV6_MODEL_NAME = "face_recognition_cpu_v6.qelvaris.enc";
constexpr const char* QVV6_DOWNLOAD_NAME = "download_face_recognition_qvv6_cpu.sh";
constexpr const char* LITE_V2_MODEL_NAME = "face_recognition_cpu_lite_v2.qelvaris.enc";
constexpr const char* LITE_V2_DOWNLOAD_NAME = "download_face_recognition_lite_v2_cpu.sh";

struct RecognitionModel {
    FacialRecognitionModel model;
    const char* name;          // the model_name of its faceprints and collections
    const char* modelFile;     // in models_path, its plain ncnn pair tried first; nullptr: the one recognition
                               // network compiled into the library (mobilefacenet)
    const char* downloadName;  // the script a missing file's message names
    const char* inputBlob;
    const char* outputBlob;
    float inputMean;  // the chip's values 0 .. 255 enter the network as (v - inputMean) x inputScale
    float inputScale;
    size_t vectorLength;      // values the network gives; 0 when the network decides
    size_t compressedLength;  // values vector compression keeps before packing; where it differs from
                              // vectorLength, the compiled-in compressedLength x vectorLength projection runs first
    uint32_t threadCap;       // threads one extraction may use
    float probabilitySlope;   // match probability: 1 / (1 + exp(-(slope x similarity + offset)))
    float probabilityOffset;
    bool oneToOneOnly;   // meant for 1:1 comparison: the 1:N operations warn about reduced accuracy
    bool earlyStopping;  // the top-1 search over its compressed templates (compressedLength values) may abandon a
                         // poor record after part of it
};

constexpr float CENTRED_MEAN = 127.5f;
constexpr float CENTRED_SCALE = 1 / 127.5f;

// In the order in which model names are matched.
inline constexpr RecognitionModel RECOGNITION_MODELS[] = {
    {FacialRecognitionModel::LITE, "lite", nullptr, nullptr, "data", "fc1", 0.f, 1.f, 128, 128, 4, 10.166346f,
     -3.2374177f, true, false},
    {FacialRecognitionModel::LITE_V2, "lite_v2", LITE_V2_MODEL_NAME, LITE_V2_DOWNLOAD_NAME, "input.1", "1115",
     CENTRED_MEAN, CENTRED_SCALE, 0, 0, 4, 10.928693f, -3.7351706f, true, false},
    {FacialRecognitionModel::FULL, "qvv4", QVV4_MODEL_NAME, QVV4_DOWNLOAD_NAME, "data", "fc1", 0.f, 1.f, 512, 250, 8,
     10.12778f, -3.53907f, false, true},
    {FacialRecognitionModel::QVV5, "qvv5", QVV5_MODEL_NAME, QVV5_DOWNLOAD_NAME, "data", "fc1", 0.f, 1.f, 0, 0, 8,
     10.235334f, -3.6335573f, false, false},
    {FacialRecognitionModel::QVV6, "qvv6", QVV6_MODEL_NAME, QVV6_DOWNLOAD_NAME, "input", "output", CENTRED_MEAN,
     CENTRED_SCALE, 0, 0, 8, 10.215971f, -3.7042828f, false, false},
};

// The row of `model`; nullptr for a value no row has.
constexpr const RecognitionModel* findRecognitionModel(FacialRecognitionModel model) {
    for (RecognitionModel const& row : RECOGNITION_MODELS)
        if (row.model == model) return &row;
    return nullptr;
}

// The row whose name is exactly `name` (case and length alike); nullptr when none is.
constexpr const RecognitionModel* findRecognitionModel(std::string_view name) {
    for (RecognitionModel const& row : RECOGNITION_MODELS)
        if (name == row.name) return &row;
    return nullptr;
}

namespace detail {
constexpr bool rowsAreConsistent() {
    int compiledIn = 0;
    for (RecognitionModel const& row : RECOGNITION_MODELS) {
        if (findRecognitionModel(row.model) != &row || findRecognitionModel(row.name) != &row) return false;
        // A projection maps one known length onto another.
        if ((row.compressedLength != row.vectorLength) && (row.compressedLength == 0 || row.vectorLength == 0))
            return false;
        if (!row.modelFile) ++compiledIn;
        // The early-stopping kernel reads the five segments of a 250-value template.
        if (row.earlyStopping && row.compressedLength != 250) return false;
    }
    return compiledIn <= 1;
}
}  // namespace detail
static_assert(detail::rowsAreConsistent(),
              "every recognition model and every model name has one row, a projection has both lengths, early "
              "stopping is for 250-value compressed templates, and at most one row uses the compiled-in network");

}  // namespace Qelvaris
