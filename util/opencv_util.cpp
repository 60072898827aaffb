#include "util/opencv_util.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/facechip.h"
#include "sdk/image.h"

namespace Qelvaris {
namespace Util {

cv::Mat toMat(Image const& image) {
    // A stride of 0 is OpenCV's AUTO_STEP: packed rows.
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3, image.data, image.stride);
}

cv::Mat toMat(Facechip const& chip) {
    return cv::Mat(static_cast<int>(chip.height), static_cast<int>(chip.width), CV_8UC3, chip.data);
}

void saveRgbImage(cv::Mat const& rgb, std::string const& path) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    bool written = false;
    try {
        written = cv::imwrite(path, bgr);
    } catch (cv::Exception const& e) {
        // An extension without a writer lands here.
        throw std::runtime_error("Unable to save image to " + path + ": " + e.err);
    }
    if (!written) throw std::runtime_error("Unable to save image to " + path);
}

}  // namespace Util
}  // namespace Qelvaris
