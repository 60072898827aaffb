// Matrix headers over the system's pixel containers.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace Qelvaris {

class Image;
class Facechip;

namespace Util {

// A 3-channel 8-bit RGB header over the image's own pixels (row step = its stride, 0 = packed); no copy.
cv::Mat toMat(Image const& image);
// A packed 3-channel 8-bit RGB header over the chip's own pixels; no copy.
cv::Mat toMat(Facechip const& chip);

// Writes RGB pixels to `path` in the format named by its extension (the file holds B, G, R as image files do).
// Throws runtime_error naming the path when the file cannot be written.
void saveRgbImage(cv::Mat const& rgb, std::string const& path);

}  // namespace Util
}  // namespace Qelvaris
