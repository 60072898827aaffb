// SDK operations that prepare an image from an image file, on disk or in memory.
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {

namespace {

// Decoded B, G, R pixels into `image`. Sizes travel as 16-bit values, so larger pictures are refused.
ErrorCode prepareDecoded(SDK::Impl& impl, cv::Mat const& bgr, Image* image) {
    constexpr int largest = std::numeric_limits<uint16_t>::max();
    if (bgr.cols > largest || bgr.rows > largest) {
        impl.logger->error("Images larger than {} pixels on a side are not supported, got {} x {}", largest, bgr.cols,
                           bgr.rows);
        return ErrorCode::FAILED;
    }
    return impl.preprocessImage(bgr.data, static_cast<uint16_t>(bgr.cols), static_cast<uint16_t>(bgr.rows),
                                ColorCode::bgr, image, static_cast<int>(bgr.step));
}

}  // namespace

ErrorCode SDK::preprocessImage(std::string const& path, std::shared_ptr<Image>& image) {
    image = std::make_shared<Image>();
    try {
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        if (bgr.empty()) return ErrorCode::FILE_READ_FAIL;
        return prepareDecoded(*impl, bgr, image.get());
    } catch (cv::Exception const& e) {
        impl->logger->debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
}

ErrorCode SDK::preprocessImage(std::vector<uint8_t> const& encoded, std::shared_ptr<Image>& image) {
    image = std::make_shared<Image>();
    if (encoded.empty()) {
        impl->logger->error("The provided encoded image buffer is empty!");
        return ErrorCode::FAILED;
    }
    try {
        cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
        if (bgr.empty()) return ErrorCode::FAILED;
        return prepareDecoded(*impl, bgr, image.get());
    } catch (cv::Exception const& e) {
        impl->logger->debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
}

std::shared_ptr<spdlog::logger> const& SDK::getLogger() const { return impl->logger; }

}  // namespace Qelvaris
