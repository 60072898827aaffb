// JPEG files decoded through the JPEG library itself, so that a file cut short in its picture data is known.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace Qelvaris {

enum class JpegDecoding {
    DECODED,    // `bgr` holds the picture
    CUT_SHORT,  // the bytes end before the picture data does: not decoded
    FAILED,     // the JPEG library refused the bytes
};

// Decodes the bytes of a JPEG file into 8-bit B, G, R pixels, exactly as the image library decodes them (the same
// colour conversions, and the picture turned and flipped as its EXIF orientation says, read by the image library
// itself). Unlike the image library, which takes the rows it could not read for whole, a picture whose data stops
// before the end (the entropy-coded data of a scan runs out, or scans are missing) is CUT_SHORT; a file whose
// picture data is complete and lacks only its closing marker decodes. Throws cv::Exception or std::bad_alloc when
// memory runs out, leaving nothing allocated.
JpegDecoding decodeJpeg(uint8_t const* data, size_t size, cv::Mat& bgr);

}  // namespace Qelvaris
