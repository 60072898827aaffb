// Face recogniser module: turns aligned face chips into faceprint feature vectors, plus the geometric
// helpers around recognition (alignment, image quality, head orientation).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "sdk/facechip.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class FaceRecognizerCPU;

class FaceRecognizer {
  public:
    // Model names carried by faceprints and collections.
    static const std::string LITE_MODEL_STRING;     // "lite"
    static const std::string LITE_V2_MODEL_STRING;  // "lite_v2"
    static const std::string QVV4_MODEL_STRING;     // "qvv4" (FULL)
    static const std::string QVV5_MODEL_STRING;     // "qvv5"
    static const std::string QVV6_MODEL_STRING;     // "qvv6"

    FaceRecognizer(ConfigurationOptions const& options, InternalConfig const& config,
                   std::shared_ptr<spdlog::logger> logger);
    ~FaceRecognizer();

    // Replaces faceprint.feature_vector with the L2-normalised embedding of a 112 x 112 RGB chip (projected
    // to 250 values for FULL and packed as 16-bit values when vector compression is on). FAILED when the
    // network gives no usable embedding.
    ErrorCode getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint);

    std::string getModelName() const;
    void getModelOptions(ModelOptions& modelOptions) const;

    // Exact, case-sensitive match of a model name; throws "Unsupported model name: <name>" otherwise.
    static FacialRecognitionModel getModel(std::string const& name);
    static bool hasGpuSupport(FacialRecognitionModel model);
    // Sum of a[i] * b[i] over the length of a (b at least as long).
    static float dotProduct(std::vector<float> const& a, std::vector<float> const& b);

    // Quantises L2-normalised values to signed 16-bit (v x 32768, halves away from zero, saturating) and
    // packs them two per float slot, the first of each pair in the low half. An odd count is padded with a
    // zero. FAILED, with `values` untouched, when a value is not finite.
    static ErrorCode quantizeAndPack(std::vector<float>& values);

    // Size of the chip that alignment makes for these margins and scale: (112 + margins) x scale per side,
    // truncated; an empty size when a side comes out below 1 pixel or beyond the largest chip alignment makes.
    static cv::Size alignedChipSize(int margin_left, int margin_top, int margin_right, int margin_bottom, float scale);

    // Warps the face onto the five-point reference template of a (112 + margins) x scale chip. `chip`
    // keeps its buffer when it already has the chip's size and the image's type. FAILED (chip untouched)
    // when the face has fewer than five landmarks, the chip size is unusable or no transform is found.
    static ErrorCode alignFace(cv::Mat const& image, FaceBoxAndLandmarks const& face, cv::Mat& chip, int margin_left,
                               int margin_top, int margin_right, int margin_bottom, float scale);

    // Sharpness of a 112 x 112 RGB chip in 0 .. 1 (1 = perfect); throws for a chip of another size.
    static ErrorCode estimateFaceImageQuality(cv::Mat& chip, float& quality);

    // Head rotation vector (radians) from the five landmarks; FAILED, outputs untouched, when no pose is found.
    static ErrorCode estimateHeadOrientation(FaceBoxAndLandmarks const& face, int imageWidth, int imageHeight,
                                             float& yaw, float& pitch, float& roll);

  private:
    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions const& options;
    FacialRecognitionModel model;
    bool usePca = false;
    bool quantize = false;
    cv::Mat pcaMatrix;
    std::shared_ptr<FaceRecognizerCPU> cpu;
};

}  // namespace Qelvaris
