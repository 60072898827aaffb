/*
 * Implements turning, letterbox resizing, saving and sharing for Image. rotate and resize each
 * render through an OpenCV Mat header over a newly allocated packed buffer, then pass that buffer
 * to assign. assign resets the layout to owned, packed, 3-channel host pixels. Because the old
 * buffer is only released by its shared_ptr, views made earlier by share stay valid.
 * toOpenCvRotation maps the SDK's turn flags to OpenCV's and throws on anything else.
 */
#include "sdk/image.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/qv_sdk.h"
#include "util/opencv_util.h"

namespace Qelvaris {

namespace {

// OpenCV numbers its turns differently from RotateFlags.
cv::RotateFlags toOpenCvRotation(RotateFlags flags) {
    // ROTATE_0 never gets here because rotate returns before calling this, so it falls to the
    // default and throws like any unknown value.
    switch (flags) {
        case RotateFlags::ROTATE_90_CLOCKWISE:
            return cv::ROTATE_90_CLOCKWISE;
        case RotateFlags::ROTATE_180:
            return cv::ROTATE_180;
        case RotateFlags::ROTATE_90_COUNTERCLOCKWISE:
            return cv::ROTATE_90_COUNTERCLOCKWISE;
        default:
            throw std::invalid_argument("Unsupported rotation flag: " + std::to_string(static_cast<int>(flags)));
    }
}

}  // namespace

void Image::assign(std::unique_ptr<uint8_t[]> pixels, uint32_t newWidth, uint32_t newHeight) {
    buffer = std::move(pixels);
    data = buffer.get();
    ownsData = true;
    width = newWidth;
    height = newHeight;
    // The new buffer is always packed RGB, so channels and stride are reset whatever layout the
    // previous image had.
    channels = 3;
    stride = 0;
    isGpuImage = false;
}

std::shared_ptr<Image> Image::share() const {
    auto view = std::make_shared<Image>();
    view->height = height;
    view->width = width;
    view->channels = channels;
    view->stride = stride;
    view->isGpuImage = isGpuImage;
    // ownsData is copied along with buffer, so a view of a non-owning image is non-owning too.
    view->ownsData = ownsData;
    view->buffer = buffer;
    view->data = data;
    return view;
}

void Image::saveImage(std::string const& path) const {
    if (!data) throw std::runtime_error("The image is empty, unable to save image");
    Util::saveRgbImage(Util::toMat(*this), path);
}

void Image::rotate(RotateFlags flags) {
    if (!data || width == 0 || height == 0) throw std::runtime_error("The image is empty, unable to rotate");
    if (flags == RotateFlags::ROTATE_0) return;
    const cv::RotateFlags turn = toOpenCvRotation(flags);

    // A quarter turn swaps the sides: a 640 x 480 image becomes 480 x 640.
    const bool quarterTurn = flags != RotateFlags::ROTATE_180;
    const uint32_t newWidth = quarterTurn ? height : width;
    const uint32_t newHeight = quarterTurn ? width : height;
    // The turned picture goes into a new packed buffer; the old one stays with whoever shares it.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(newWidth) * newHeight * 3]);
    cv::Mat target(static_cast<int>(newHeight), static_cast<int>(newWidth), CV_8UC3, pixels.get());
    cv::rotate(Util::toMat(*this), target, turn);
    // cv::rotate would reallocate target if its size or type did not match, leaving the new buffer
    // unwritten; the assert makes sure the output landed in the buffer.
    CV_Assert(target.data == pixels.get());
    assign(std::move(pixels), newWidth, newHeight);
}

void Image::resize(unsigned targetWidth, unsigned targetHeight) {
    // The side checks come before the division below, so targetWidth is at least 2 there and can
    // never be zero.
    if (targetHeight < 2) throw std::runtime_error("Error, height must be greater than 1");
    if (targetWidth < 2) throw std::runtime_error("Error, width must be greater than 1");
    if (!data || width == 0 || height == 0) throw std::runtime_error("The image is empty, unable to resize");
    // Compared by division: the product of two 32-bit sides may not fit.
    if (targetHeight > SDK::MAX_DECODED_PIXELS / targetWidth) {
        throw std::runtime_error("Error, a " + std::to_string(targetWidth) + " x " + std::to_string(targetHeight) +
                                 " image has more than the " + std::to_string(SDK::MAX_DECODED_PIXELS) +
                                 " pixels an image may have");
    }

    // Fit the whole picture inside the target, full width when the scaled height fits, else full height.
    const double scaledRows = targetWidth * (double(height) / width);
    unsigned scaledWidth = targetWidth;
    unsigned scaledHeight = targetHeight;
    if (targetHeight >= scaledRows)
        scaledHeight = static_cast<unsigned>(std::trunc(scaledRows));
    else
        scaledWidth = static_cast<unsigned>(std::trunc((double(width) / height) * targetHeight));
    // A very thin picture keeps at least one row or column instead of vanishing.
    scaledWidth = std::max(scaledWidth, 1u);
    scaledHeight = std::max(scaledHeight, 1u);

    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(targetWidth) * targetHeight * 3]);
    cv::Mat target(static_cast<int>(targetHeight), static_cast<int>(targetWidth), CV_8UC3, pixels.get());
    // The whole target is filled grey first; the scaled region is overwritten next, so only the
    // bottom or right padding keeps the grey.
    target.setTo(cv::Scalar(127, 127, 127));
    // The top-left ROI shares target's memory, so cv::resize writes the scaled picture straight
    // into the new buffer.
    cv::Mat scaled = target(cv::Rect(0, 0, static_cast<int>(scaledWidth), static_cast<int>(scaledHeight)));
    cv::resize(Util::toMat(*this), scaled, scaled.size(), 0, 0, cv::INTER_LINEAR);
    // As in rotate, a mismatched size would make cv::resize allocate its own output; the assert
    // checks that the ROI still points at the buffer.
    CV_Assert(scaled.data == pixels.get());
    assign(std::move(pixels), targetWidth, targetHeight);
}

}  // namespace Qelvaris
