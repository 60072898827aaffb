// SDK operations that prepare an image from an image file, on disk or in memory.
#include <limits>

#include <spdlog/logger.h>
#include <opencv2/imgcodecs.hpp>

#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "util/image_header.h"

namespace Qelvaris {

namespace {

// A file that declares more pixels than MAX_DECODED_PIXELS is refused from its header, before any decoding, so a
// small file cannot make the decoder allocate gigabytes. Formats whose header is not read here are checked once
// decoded.
bool declaresTooManyPixels(spdlog::logger& logger, bool known, Util::DeclaredSize const& size) {
    // Compared by division: the product of two 32-bit sides may not fit.
    if (!known || size.width == 0 || size.height <= SDK::MAX_DECODED_PIXELS / size.width) return false;
    logger.error("The image is {} x {} pixels, more than the {} pixels a decoded image may have", size.width,
                 size.height, SDK::MAX_DECODED_PIXELS);
    return true;
}

// Decoded B, G, R pixels into `image`. Sizes travel as 16-bit values, so larger pictures are refused.
ErrorCode prepareDecoded(SDK::Impl& impl, cv::Mat const& bgr, Image* image) {
    if (declaresTooManyPixels(*impl.logger, true, {uint64_t(bgr.cols), uint64_t(bgr.rows)}))
        return ErrorCode::FILE_READ_FAIL;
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
    Util::DeclaredSize size;
    if (declaresTooManyPixels(*impl->logger, Util::readDeclaredSize(path, size), size))
        return ErrorCode::FILE_READ_FAIL;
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
    Util::DeclaredSize size;
    if (declaresTooManyPixels(*impl->logger, Util::readDeclaredSize(encoded, size), size))
        return ErrorCode::FILE_READ_FAIL;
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
