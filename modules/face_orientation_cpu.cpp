/*
 * Decides which of four rotations an image needs. It letterboxes the image into the network's
 * square input, normalises each channel and takes the most probable of four outputs.
 * resizeKeepAspectRatio does the letterboxing. getFaceImageRotation wraps the caller's pixel
 * buffer, checks its stride, runs the network and casts the winning class index to RotateFlags.
 */
#include "modules/face_orientation_cpu.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "util/engine.h"
#include "util/util.h"

namespace Qelvaris {

namespace {
constexpr uint32_t kMaxThreads = 8;
constexpr int kClasses = 4;
}  // namespace

// Scales src to fit size while keeping its aspect ratio, then pads it with padColor, putting any
// odd padding pixel at the bottom or right. Example: 640 cols x 480 rows into 224 x 224 gives a
// fitHeight of 168, so the result is 224 x 168 with 28 padding rows above and below.
cv::Mat Util::resizeKeepAspectRatio(const cv::Mat& src, const cv::Size& size, const cv::Scalar& padColor) {
    if (src.empty()) return cv::Mat();
    const double rows = src.rows;
    const double cols = src.cols;
    const double fitHeight = size.width * (rows / cols);
    cv::Size scaled;
    // Fitting to the width is used when the resulting height fits; otherwise the image is fitted
    // to the height.
    if (size.height >= fitHeight) {
        scaled = cv::Size(size.width, static_cast<int>(fitHeight));
    } else {
        scaled = cv::Size(static_cast<int>((cols / rows) * size.height), size.height);
    }
    // A very thin image can truncate one side to zero, and the empty Mat signals that to the
    // caller.
    if (scaled.width < 1 || scaled.height < 1) return cv::Mat();

    cv::Mat resized;
    cv::resize(src, resized, scaled, 0, 0, cv::INTER_LINEAR);
    const int padRows = size.height - scaled.height;
    const int padCols = size.width - scaled.width;
    cv::Mat result;
    cv::copyMakeBorder(resized, result, padRows / 2, (padRows + 1) / 2, padCols / 2, (padCols + 1) / 2,
                       cv::BORDER_CONSTANT, padColor);
    return result;
}

FaceOrientationDetectorCPU::FaceOrientationDetectorCPU(const ConfigurationOptions& options,
                                                       const InternalConfig& config,
                                                       const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_network(Util::Engine::loadNetwork(options.models_path, FACE_ORIENTATION_V1_CPU_MODEL_NAME,
                                          FACE_ORIENTATION_V1_CPU_DOWNLOAD_NAME, Util::Engine::PlainPair::Try,
                                          kMaxThreads, config.numThreads, m_logger)) {}

ErrorCode FaceOrientationDetectorCPU::getFaceImageRotation(const std::shared_ptr<Image>& image, RotateFlags& rotation) {
    // The width of one row of tightly packed 3-byte pixels; a stride of 0 means rows are packed.
    const size_t packed = image ? static_cast<size_t>(image->getWidth()) * 3 : 0;
    if (!image || !image->getData() || image->getWidth() == 0 || image->getHeight() == 0 ||
        (image->getStride() != 0 && image->getStride() < packed)) {
        m_logger->error("Face orientation needs an image with pixels");
        return ErrorCode::FAILED;
    }
    const size_t step = image->getStride() != 0 ? image->getStride() : packed;
    // Wraps the caller's buffer without copying, so the Image's data must stay alive while pixels
    // is used.
    const cv::Mat pixels(static_cast<int>(image->getHeight()), static_cast<int>(image->getWidth()), CV_8UC3,
                         image->getData(), step);
    const cv::Mat letterbox =
        Util::resizeKeepAspectRatio(pixels, cv::Size(m_inputSize, m_inputSize), cv::Scalar(0, 0, 0, 0));
    if (letterbox.empty()) {
        m_logger->error("The image is too narrow to classify its orientation ({} x {})", image->getWidth(),
                        image->getHeight());
        return ErrorCode::FAILED;
    }

    static const float kMean[3] = {123.675f, 116.28f, 103.53f};
    static const float kNorm[3] = {0.017124753f, 0.017507002f, 0.017429195f};
    const ncnn::Mat in =
        Util::networkInput({letterbox.data, ncnn::Mat::PIXEL_RGB, m_inputSize, m_inputSize}, {kMean, kNorm});
    ncnn::Mat values;
    const std::string problem =
        m_network.run({"input", in}, {"output", Util::NetworkOutput::Form::Flat, kClasses}, values);
    if (!problem.empty()) {
        m_logger->error("The face orientation network failed: {}", problem);
        return ErrorCode::FAILED;
    }

    double probabilities[kClasses];
    std::copy_n(static_cast<const float*>(values), kClasses, probabilities);
    // Softmax is done in double on a copy of the four raw outputs; it keeps their order, so the
    // winner is the same as for the raw values.
    Util::softmax(probabilities, kClasses);
    // A later class must be strictly more probable to win: ties keep the lower index.
    int best = 0;
    for (int k = 1; k < kClasses; ++k) {
        if (probabilities[k] > probabilities[best]) best = k;
    }
    // The class index from 0 to 3 is cast directly, so the network's class order must match the
    // values of RotateFlags.
    rotation = static_cast<RotateFlags>(best);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
