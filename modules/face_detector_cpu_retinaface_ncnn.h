// RetinaFace (MobileNet-0.25) face detection on the compiled-in network.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "modules/face_detector_cpu_inference_engine.h"
#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace Qelvaris {

// One detection proposal in image pixels.
struct FaceObject {
    cv::Rect_<float> box;      // top-left corner and size
    cv::Point2f landmarks[5];  // right eye, left eye, nose tip, right and left mouth corner
    float score = 0.f;
};

class FaceDetectorCPURetinafaceNCNN : public FaceDetectorCPUInferenceEngine {
  public:
    FaceDetectorCPURetinafaceNCNN(ConfigurationOptions const& options, InternalConfig const& config,
                                  std::shared_ptr<spdlog::logger> logger);
    ~FaceDetectorCPURetinafaceNCNN() override;

    ErrorCode detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces) override;

    // How an image of rows x cols is fed to the network: the face height (image pixels) that becomes the
    // 16-pixel smallest anchor, the network input size and the factor from network to image pixels.
    struct InputGeometry {
        int faceHeight;
        int width;
        int height;
        double scale;
    };
    // smallestFaceHeight -1 derives the face height from the image height (rows / 32). Needs the shorter
    // side to be at least 20 pixels.
    static InputGeometry inputGeometry(int rows, int cols, int smallestFaceHeight);

    // Anchor boxes (x0, y0, x1, y1), one row per ratio and scale, for the grid cell at the origin.
    static ncnn::Mat generate_anchors(int baseSize, ncnn::Mat const& ratios, ncnn::Mat const& scales);

    // Appends the proposals of one stride whose score reaches `probThreshold` and whose height in image
    // pixels (network pixels times `scale`) exceeds `minFaceHeight`.
    static void generate_proposals(ncnn::Mat const& anchors, int stride, ncnn::Mat const& scoreBlob,
                                   ncnn::Mat const& boxBlob, ncnn::Mat const& landmarkBlob, float probThreshold,
                                   std::vector<FaceObject>& proposals, double scale, float minFaceHeight);

    // In-place sort by descending score.
    static void qsort_descent_inplace(std::vector<FaceObject>& proposals, int left, int right);
    static void qsort_descent_inplace(std::vector<FaceObject>& proposals);

    // Greedy suppression over proposals sorted by score: `picked` receives the kept indices, ascending.
    static void nms_sorted_bboxes(std::vector<FaceObject> const& proposals, std::vector<int>& picked,
                                  float nmsThreshold);

  private:
    float probThreshold;
    float nmsThreshold = 0.4f;
    int32_t smallestFaceHeight;
    bool dynamicFaceHeight;
    Util::LoadedNetwork network;
    ConfigurationOptions const& options;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Qelvaris
