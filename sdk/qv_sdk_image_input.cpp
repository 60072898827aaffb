// SDK operations that prepare an image from an image file, on disk or in memory, or from the caller's pixels.
#include <limits>
#include <memory>

#include <spdlog/logger.h>
#include <opencv2/imgproc.hpp>

#include "sdk/image.h"
#include "sdk/image_file.h"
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
        cv::Mat bgr;
        if (decodeImageFile(path, bgr, *impl->logger) != DecodeResult::DECODED) return ErrorCode::FILE_READ_FAIL;
        return prepareDecoded(*impl, bgr, image.get());
    } catch (cv::Exception const& e) {
        impl->logger->debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
}

ErrorCode SDK::preprocessImage(std::vector<uint8_t> const& encoded, std::shared_ptr<Image>& image) {
    return preprocessImage(encoded.data(), encoded.size(), image);
}

ErrorCode SDK::preprocessImage(uint8_t const* encoded, size_t size, std::shared_ptr<Image>& image) {
    image = std::make_shared<Image>();
    if (size == 0) {
        impl->logger->error("The provided encoded image buffer is empty!");
        return ErrorCode::FAILED;
    }
    try {
        cv::Mat bgr;
        switch (decodeImageBytes(encoded, size, bgr, *impl->logger)) {
            case DecodeResult::DECODED:
                return prepareDecoded(*impl, bgr, image.get());
            case DecodeResult::REFUSED:
                return ErrorCode::FILE_READ_FAIL;
            case DecodeResult::UNDECODABLE:
                break;
        }
        return ErrorCode::FAILED;
    } catch (cv::Exception const& e) {
        impl->logger->debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
}

namespace {

// How a caller's pixel layout is read: bytes per pixel, whether the rows hold a 4:2:0 picture (1.5 x height
// rows), and the colour conversion into RGB (none: a plain copy).
struct PixelLayout {
    int bytesPerPixel;
    bool yuv420;
    int conversion;
};
constexpr int COPY = -1;

bool describeLayout(ColorCode code, PixelLayout& layout) {
    switch (code) {
        case ColorCode::bgr:
            layout = {3, false, cv::COLOR_BGR2RGB};
            return true;
        case ColorCode::rgb:
            layout = {3, false, COPY};
            return true;
        case ColorCode::bgra:
            layout = {4, false, cv::COLOR_BGRA2RGB};
            return true;
        case ColorCode::rgba:
            layout = {4, false, cv::COLOR_RGBA2RGB};
            return true;
        case ColorCode::gray:
            layout = {1, false, cv::COLOR_GRAY2RGB};
            return true;
        case ColorCode::yuv_i420:
            layout = {1, true, cv::COLOR_YUV2RGB_I420};
            return true;
        case ColorCode::yuv_nv12:
            layout = {1, true, cv::COLOR_YUV2RGB_NV12};
            return true;
    }
    return false;
}

}  // namespace

ErrorCode SDK::Impl::preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode,
                                     Image* image, int stride) {
    if (!buffer) {
        logger->error("The provided image buffer is a nullptr!");
        return ErrorCode::FAILED;
    }
    if (!image) {
        logger->error("The image to fill is a nullptr!");
        return ErrorCode::FAILED;
    }
    PixelLayout layout;
    if (!describeLayout(colorCode, layout)) return ErrorCode::UNSUPPORTED_IMAGE_FORMAT;
    if (width == 0 || height == 0) {
        logger->error("The provided image has no pixels ({} x {})", width, height);
        return ErrorCode::FAILED;
    }
    // 4:2:0 layouts carry one chroma sample per 2 x 2 block: an odd side has no whole block to read. Callers
    // know this refusal by the code of the image library's own, FILE_READ_FAIL.
    if (layout.yuv420 && (width % 2 != 0 || height % 2 != 0)) {
        logger->error("YUV 4:2:0 images need an even width and height, got {}x{}", width, height);
        return ErrorCode::FILE_READ_FAIL;
    }
    const int rowBytes = width * layout.bytesPerPixel;
    if (stride < 0 || (stride > 0 && stride < rowBytes)) {
        logger->error("The provided image stride {} does not hold a row of {} bytes", stride, rowBytes);
        return ErrorCode::FAILED;
    }

    // The caller's pixels are wrapped, not copied, and converted straight into the image's new buffer.
    const int rows = layout.yuv420 ? height + height / 2 : height;
    // A stride of 0 is OpenCV's AUTO_STEP: packed rows.
    const cv::Mat source(rows, width, CV_MAKETYPE(CV_8U, layout.bytesPerPixel), buffer, static_cast<size_t>(stride));
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(width) * height * 3]);
    cv::Mat target(height, width, CV_8UC3, pixels.get());
    if (layout.conversion == COPY)
        source.copyTo(target);
    else
        cv::cvtColor(source, target, layout.conversion);
    CV_Assert(target.data == pixels.get());
    image->assign(std::move(pixels), width, height);
    return ErrorCode::NO_ERROR;
}

std::shared_ptr<spdlog::logger> const& SDK::getLogger() const { return impl->logger; }

}  // namespace Qelvaris
