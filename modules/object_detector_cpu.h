// Object detection network: three anchor heads (strides 8, 16, 32) over a
// letterboxed input, decoded, sorted and suppressed on the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/net.h"
#include "sdk/qv_types.h"
#include "util/loaded_network.h"

namespace spdlog {
class logger;
}

namespace Qelvaris {

class Image;

const std::string OBJECT_DETECTOR_V2_CPU_MODEL_NAME = "object_detector_cpu_v2.qelvaris.enc";
const std::string OBJECT_DETECTOR_V2_CPU_DOWNLOAD_NAME = "download_object_detector_v2_cpu.sh";

class ObjectDetectorCPU {
  public:
    // A candidate box in pixels of the padded network input.
    struct Object {
        float x = 0.f;
        float y = 0.f;
        float width = 0.f;
        float height = 0.f;
        int32_t label = 0;
        float prob = 0.f;
    };

    ObjectDetectorCPU(const ConfigurationOptions& options, const InternalConfig& config,
                      const std::shared_ptr<spdlog::logger>& logger);
    ObjectDetectorCPU(const ObjectDetectorCPU&) = delete;
    ObjectDetectorCPU& operator=(const ObjectDetectorCPU&) = delete;

    // `boxes` ends with the surviving boxes in image pixels, best first. An
    // image without pixels gives FAILED; one too thin to keep a pixel at the
    // network's scale gives NO_ERROR and no boxes.
    ErrorCode detectObjects(const std::shared_ptr<Image>& image, std::vector<BoundingBox>& boxes);

    // Decodes one head blob (anchors: w, h pairs in input pixels) and appends
    // the cells whose confidence reaches probThreshold. `input` is not read.
    static void generate_proposals(const ncnn::Mat& anchors, int stride, const ncnn::Mat& input, const ncnn::Mat& head,
                                   float probThreshold, std::vector<Object>& objects);
    // Sorts by descending prob.
    static void qsort_descent_inplace(std::vector<Object>& objects);
    static void qsort_descent_inplace(std::vector<Object>& objects, int left, int right);
    // Greedy suppression over a list sorted by descending prob, whatever the
    // labels; `picked` receives the kept indices in list order.
    static void nms_sorted_bboxes(const std::vector<Object>& objects, std::vector<int>& picked, float nmsThreshold);

  private:
    // Shared, not referenced: a module still in use may outlive the SDK that built it.
    std::shared_ptr<spdlog::logger> m_logger;
    Util::LoadedNetwork m_network;
    int32_t m_targetSize = 1280;
    float m_normValues[3] = {1.f / 255.f, 1.f / 255.f, 1.f / 255.f};
    float m_probThreshold = 0.25f;
    float m_nmsThreshold = 0.45f;
};

}  // namespace Qelvaris
