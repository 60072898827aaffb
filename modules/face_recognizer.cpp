/*
 * Turns raw embeddings into stored feature vectors and supplies the geometry around recognition.
 * getFaceFeatureVector takes the back end's raw vector and projects it through an embedded matrix
 * when the constructor enabled that. It then L2-normalises the vector and packs it as 16-bit pairs
 * when compression is on. alignFace sizes its chip with alignedChipSize and warps five landmarks
 * onto a scaled template. estimateFaceImageQuality scores a chip from its DCT, and
 * estimateHeadOrientation solves a pose from the landmarks.
 */
#include "modules/face_recognizer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "models/embedded_models.h"
#include "modules/face_recognizer_cpu.h"
#include "modules/recognition_models.h"

namespace Qelvaris {

namespace {

constexpr const char* nameOf(FacialRecognitionModel model) { return findRecognitionModel(model)->name; }

}  // namespace

const std::string FaceRecognizer::LITE_MODEL_STRING = nameOf(FacialRecognitionModel::LITE);
const std::string FaceRecognizer::LITE_V2_MODEL_STRING = nameOf(FacialRecognitionModel::LITE_V2);
const std::string FaceRecognizer::QVV4_MODEL_STRING = nameOf(FacialRecognitionModel::FULL);
const std::string FaceRecognizer::QVV5_MODEL_STRING = nameOf(FacialRecognitionModel::QVV5);
const std::string FaceRecognizer::QVV6_MODEL_STRING = nameOf(FacialRecognitionModel::QVV6);

namespace {

constexpr int CHIP_SIDE = 112;
constexpr int NUM_ALIGNMENT_POINTS = 5;
// Reference positions of the five landmarks in a 112 x 112 chip.
constexpr float TEMPLATE_X[NUM_ALIGNMENT_POINTS] = {38.2946f, 73.5318f, 56.0252f, 41.5493f, 70.7299f};
constexpr float TEMPLATE_Y[NUM_ALIGNMENT_POINTS] = {51.6963f, 51.5014f, 71.7366f, 92.3655f, 92.2041f};
// Largest chip side alignment produces; beyond it margins or scale are taken as a mistake.
constexpr float MAX_CHIP_SIDE = 8192.f;

// Quality: the low-frequency triangle of the transform and the logistic curve on ln(S / d).
constexpr int QUALITY_TRIANGLE = 61;
constexpr float QUALITY_MIDPOINT = 3.6162593f;
constexpr float QUALITY_SLOPE = 8.4763975f;

bool hasUsableLandmarks(FaceBoxAndLandmarks const& face) {
    if (face.landmarks.size() < NUM_ALIGNMENT_POINTS) {
        return false;
    }
    for (int i = 0; i < NUM_ALIGNMENT_POINTS; i++) {
        if (!std::isfinite(face.landmarks[i].x) || !std::isfinite(face.landmarks[i].y)) {
            return false;
        }
    }
    return true;
}

// Side of the chip for a margin pair: (first + second + 112) x scale, truncated; 0 when out of range.
int chipSide(int marginBefore, int marginAfter, float scale) {
    // The sum is taken in 64 bits so large margins cannot overflow int. Example: margins 16 and 16
    // at scale 2 give (16 + 16 + 112) x 2 = 288.
    const float side = static_cast<float>(int64_t{marginBefore} + marginAfter + CHIP_SIDE) * scale;
    // The negated test also returns 0 for a NaN scale, which fails every comparison.
    if (!(side >= 1.f && side <= MAX_CHIP_SIDE)) {
        return 0;
    }
    return static_cast<int>(side);
}

}  // namespace

FaceRecognizer::FaceRecognizer(ConfigurationOptions const& options, InternalConfig const& config,
                               std::shared_ptr<spdlog::logger> logger)
    : logger(std::move(logger)), options(options), model(options.fr_model) {
    // The back end must be built first: its engine throws for a model without a row, so once this
    // returns, the lookup below is non-null.
    cpu = std::make_shared<FaceRecognizerCPU>(options, config, this->logger);
    // The network has loaded, so the model has a row.
    RecognitionModel const& facts = *findRecognitionModel(model);
    // usePca is set only here, together with quantize, so projection never runs without
    // quantisation.
    if (options.fr_vector_compression) {
        quantize = true;
        usePca = facts.compressedLength != facts.vectorLength;
    }
    if (usePca) {
        // Decoded from the embedded TIFF bytes in memory; an empty array (network files absent at build
        // time) is a loading error like a matrix of the wrong shape.
        if (pca_250d_tiff_len > 0) {
            const cv::Mat encoded(1, static_cast<int>(pca_250d_tiff_len), CV_8UC1,
                                  const_cast<unsigned char*>(pca_250d_tiff));
            pcaMatrix = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        }
        // This also catches failed decoding, since an empty Mat has 0 rows. The shape must be
        // compressedLength x vectorLength floats for the product in getFaceFeatureVector.
        if (pcaMatrix.rows != static_cast<int>(facts.compressedLength) ||
            pcaMatrix.cols != static_cast<int>(facts.vectorLength) || pcaMatrix.type() != CV_32FC1) {
            throw std::runtime_error("The embedded projection matrix could not be read");
        }
    }
}

FaceRecognizer::~FaceRecognizer() = default;

ErrorCode FaceRecognizer::getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint) {
    Faceprint raw;
    // The result goes to a local so faceprint is written only when every step succeeds.
    const ErrorCode status = cpu->getFaceFeatureVector(chip, raw);
    if (status != ErrorCode::NO_ERROR) {
        return status;
    }
    std::vector<float>& values = raw.feature_vector;

    if (usePca) {
        const cv::Mat embedding(1, static_cast<int>(values.size()), CV_32FC1, values.data());
        // compressedLength x vectorLength times vectorLength x 1 gives one column in new storage,
        // so values can be overwritten next. The raw length must match the matrix's column count.
        const cv::Mat projected = pcaMatrix * embedding.t();
        values.assign(projected.ptr<float>(), projected.ptr<float>() + projected.rows);
    }

    const float squaredNorm = dotProduct(values, values);
    // The negated test also catches NaN; a zero vector has no direction to scale.
    if (!(squaredNorm > 0.f) || !std::isfinite(squaredNorm)) {
        logger->error("The recognition network gave an embedding without direction (zero or not finite)");
        return ErrorCode::FAILED;
    }
    // Example: {3, 4} has squared norm 25 and inverse norm 0.2, giving {0.6, 0.8}.
    const float inverseNorm = 1.f / std::sqrt(squaredNorm);
    for (float& v : values) {
        v *= inverseNorm;
    }

    if (quantize && quantizeAndPack(values) != ErrorCode::NO_ERROR) {
        logger->error("The normalised embedding holds values that cannot be quantised");
        return ErrorCode::FAILED;
    }
    faceprint.feature_vector = std::move(values);
    return ErrorCode::NO_ERROR;
}

std::string FaceRecognizer::getModelName() const {
    if (RecognitionModel const* facts = findRecognitionModel(model)) return facts->name;
    throw std::runtime_error("Support for this model hasn't been added");
}

void FaceRecognizer::getModelOptions(ModelOptions& modelOptions) const {
    modelOptions.fr_vector_compression = usePca || quantize;
}

FacialRecognitionModel FaceRecognizer::getModel(std::string const& name) {
    if (RecognitionModel const* facts = findRecognitionModel(name)) return facts->model;
    throw std::runtime_error("Unsupported model name: " + name);
}

bool FaceRecognizer::hasGpuSupport(FacialRecognitionModel model) { return static_cast<uint32_t>(model) > 1; }

float FaceRecognizer::dotProduct(std::vector<float> const& a, std::vector<float> const& b) {
    float sum = 0.f;
    for (size_t i = 0; i < a.size(); i++) {
        sum += a[i] * b[i];
    }
    return sum;
}

ErrorCode FaceRecognizer::quantizeAndPack(std::vector<float>& values) {
    const size_t count = values.size();
    if (count == 0) {
        return ErrorCode::NO_ERROR;
    }
    // An odd count gets one zero of padding: 5 values become 6 int16 slots, then 3 floats.
    std::vector<int16_t> quantized(count + count % 2, 0);
    for (size_t i = 0; i < count; i++) {
        if (!std::isfinite(values[i])) {
            return ErrorCode::FAILED;
        }
        // Example: 0.5 gives 16384; 1.0 gives 32768, which the clamp holds at 32767; -1.0 gives
        // -32768.
        const float t = values[i] * 32768.f;
        // Nearest integer, halves away from zero; +1.0 saturates instead of wrapping.
        const float rounded = std::trunc(t + std::copysign(0.49999997f, t));
        quantized[i] = static_cast<int16_t>(std::min(std::max(rounded, -32768.f), 32767.f));
    }
    // Two little-endian 16-bit values per 4-byte slot, the first in the low half.
    std::vector<float> packed(quantized.size() / 2);
    // Copies raw bytes, so each float slot holds two int16 bit patterns rather than a meaningful
    // float value.
    std::memcpy(packed.data(), quantized.data(), quantized.size() * sizeof(int16_t));
    values = std::move(packed);
    return ErrorCode::NO_ERROR;
}

cv::Size FaceRecognizer::alignedChipSize(int margin_left, int margin_top, int margin_right, int margin_bottom,
                                         float scale) {
    const int width = chipSide(margin_left, margin_right, scale);
    const int height = chipSide(margin_top, margin_bottom, scale);
    if (width == 0 || height == 0) {
        return {};
    }
    return {width, height};
}

ErrorCode FaceRecognizer::alignFace(cv::Mat const& image, FaceBoxAndLandmarks const& face, cv::Mat& chip,
                                    int margin_left, int margin_top, int margin_right, int margin_bottom, float scale) {
    const cv::Size size = alignedChipSize(margin_left, margin_top, margin_right, margin_bottom, scale);
    const int width = size.width;
    const int height = size.height;
    // All checks come before chip is touched, so on FAILED the caller's matrix keeps its contents.
    if (image.empty() || size.empty() || !hasUsableLandmarks(face)) {
        return ErrorCode::FAILED;
    }

    std::vector<cv::Point2f> source(NUM_ALIGNMENT_POINTS);
    std::vector<cv::Point2f> destination(NUM_ALIGNMENT_POINTS);
    for (int i = 0; i < NUM_ALIGNMENT_POINTS; i++) {
        source[i] = cv::Point2f(face.landmarks[i].x, face.landmarks[i].y);
        // Template points are shifted by the margins and then scaled, the same mapping chipSide
        // applies to the sides, so the face keeps its place at any scale.
        destination[i] = cv::Point2f((TEMPLATE_X[i] + margin_left) * scale, (TEMPLATE_Y[i] + margin_top) * scale);
    }
    // Partial affine allows only rotation, uniform scale and translation. RANSAC uses a 100-pixel
    // threshold, 20 iterations, 0.9 confidence and 100 refinement iterations.
    const cv::Mat transform =
        cv::estimateAffinePartial2D(source, destination, cv::noArray(), cv::RANSAC, 100.0, 20, 0.9, 100);
    if (transform.rows != 2 || transform.cols != 3) {
        return ErrorCode::FAILED;
    }

    chip.create(height, width, image.type());
    chip.setTo(cv::Scalar::all(0));
    cv::warpAffine(image, chip, transform, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    return ErrorCode::NO_ERROR;
}

ErrorCode FaceRecognizer::estimateFaceImageQuality(cv::Mat& chip, float& quality) {
    if (chip.rows != CHIP_SIDE || chip.cols != CHIP_SIDE) {
        throw std::runtime_error("Error, aligned facechip must have dims 112x112 for face recognition");
    }
    cv::Mat grey;
    // cvtColor needs a 3-channel chip; the later cv::dct needs even sides, which 112 meets.
    cv::cvtColor(chip, grey, cv::COLOR_RGB2GRAY);
    cv::Mat intensity;
    grey.convertTo(intensity, CV_32F, 1.0 / 255.0);
    cv::Mat coefficients;
    cv::dct(intensity, coefficients);

    cv::Mat mask = cv::Mat::zeros(chip.size(), CV_32F);
    const std::vector<cv::Point> triangle = {{0, 0}, {0, QUALITY_TRIANGLE}, {QUALITY_TRIANGLE, 0}};
    // The mask keeps only the low-frequency coefficients in the top-left triangle with corners
    // (0,0), (0,61) and (61,0).
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{triangle}, cv::Scalar(1.0), cv::LINE_8);
    cv::Mat magnitude;
    cv::sqrt(cv::abs(mask.mul(coefficients)), magnitude);

    const float dc = magnitude.at<float>(0, 0);
    if (dc == 0.f) {
        // An all-black chip has no brightness to measure sharpness against.
        quality = 0.f;
        return ErrorCode::NO_ERROR;
    }
    const float energy = static_cast<float>(cv::sum(magnitude)[0]);
    // energy includes dc, so energy / dc is at least 1, and quality is 0.5 when its log equals the
    // midpoint. A flat chip has only a DC term, so the log is 0 and quality is about 0.
    quality = 1.f / (1.f + std::exp(-QUALITY_SLOPE * (std::log(energy / dc) - QUALITY_MIDPOINT)));
    return ErrorCode::NO_ERROR;
}

ErrorCode FaceRecognizer::estimateHeadOrientation(FaceBoxAndLandmarks const& face, int imageWidth, int imageHeight,
                                                  float& yaw, float& pitch, float& roll) {
    if (!hasUsableLandmarks(face)) {
        return ErrorCode::FAILED;
    }
    // Head model in model units: right eye, left eye, nose tip, mouth centre.
    const std::vector<cv::Point3f> modelPoints = {
        {0.f, 0.f, 0.f}, {66.f, 0.f, 0.f}, {33.f, 35.f, 35.f}, {33.f, 65.f, 0.f}};
    auto const& lm = face.landmarks;
    // The mouth corners, landmarks 3 and 4, merge into one point because SOLVEPNP_P3P takes
    // exactly four pairs.
    const std::vector<cv::Point2f> imagePoints = {
        {lm[0].x, lm[0].y},
        {lm[1].x, lm[1].y},
        {lm[2].x, lm[2].y},
        {static_cast<float>((lm[3].x + lm[4].x) * 0.5), static_cast<float>((lm[3].y + lm[4].y) * 0.5)}};
    const double w = imageWidth;
    const double h = imageHeight;
    // This is an approximate camera: the focal length equals the image width, the principal point
    // is at the centre, and no distortion is passed.
    const cv::Mat camera = (cv::Mat_<double>(3, 3) << w, 0, w / 2, 0, w, h / 2, 0, 0, 1);

    cv::Mat rotation = cv::Mat::zeros(1, 3, CV_32F);
    cv::Mat translation = cv::Mat::zeros(1, 3, CV_32F);
    if (!cv::solvePnP(modelPoints, imagePoints, camera, cv::noArray(), rotation, translation, false,
                      cv::SOLVEPNP_P3P)) {
        return ErrorCode::FAILED;
    }
    cv::Mat r;
    // The rotation vector is converted to float and read as three contiguous values: x goes to
    // pitch, y to yaw and z to roll.
    rotation.convertTo(r, CV_32F);
    const float* v = r.ptr<float>();
    yaw = v[1];
    pitch = v[0];
    roll = v[2];
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
