/*
 * Builds the private Impl from a copy of the options and implements the raw-buffer
 * preprocessImage, turning image-library exceptions into FILE_READ_FAIL.
 */
#include "sdk/qv_sdk.h"

#include <opencv2/core.hpp>

#include "sdk/image.h"
#include "sdk/impl.h"

namespace Qelvaris {

SDK::SDK() : SDK(ConfigurationOptions()) {}

SDK::SDK(ConfigurationOptions const& options) : impl(std::make_unique<Impl>(this, options)) {}

SDK::~SDK() = default;

ErrorCode SDK::preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode,
                               std::shared_ptr<Image>& image, int stride) {
    // Replaced before the call, so a failure still leaves the caller a new empty image.
    image = std::make_shared<Image>();
    try {
        return impl->preprocessImage(buffer, width, height, colorCode, image.get(), stride);
    } catch (cv::Exception const& e) {
        impl->logger->debug("OpenCV threw an exception with message: {}", e.what());
        return ErrorCode::FILE_READ_FAIL;
    }
}

}  // namespace Qelvaris
