// JPEG files decoded through the JPEG library itself, so that a file cut short in its picture data is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace Qelvaris {

enum class JpegDecoding {
    DECODED,    // `bgr` holds the picture
    CUT_SHORT,  // the picture data is incomplete: not decoded
    REFUSED,    // the frame the decoder read did not pass the check it was given: not decoded
    FAILED,     // the JPEG library refused the bytes
};

// The frame as the decoder reads it, before it allocates anything for the picture: its size, and the bytes it
// holds besides the picture (the coefficients of every block, for a file of several scans).
struct JpegFrame {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t workingBytes = 0;
};
// Empty when the frame may be decoded; otherwise the reason it may not.
using JpegFrameCheck = std::function<std::string(JpegFrame const&)>;

// Decodes the bytes of a JPEG file into 8-bit B, G, R pixels, exactly as the image library decodes them (the same
// colour conversions, and the picture turned and flipped as its EXIF orientation says, read by the image library
// itself). Unlike the image library, which takes the rows it could not read for whole, a picture whose data is
// incomplete is CUT_SHORT: a scan needed bits past the data's end or past a marker (the end of the data, or one
// that follows data cut short), a restart marker is missing, the scans present do not make the whole picture (a
// component never scanned, a progressive picture not refined to full precision), or the data of an
// arithmetic-coded scan ends without a marker (such a decoder makes up zeros silently; the data of a whole file is
// closed by its end-of-image marker). A Huffman-coded file whose picture data is complete and lacks only its
// closing marker decodes (an arithmetic-coded one cannot be told from one cut short: it is CUT_SHORT). `check`, when
// given, is asked about the frame the decoder itself read, before anything is allocated for the picture: a refusal is
// REFUSED, its reason in `refusal`. Throws cv::Exception or std::bad_alloc when memory runs out, leaving nothing
// allocated.
JpegDecoding decodeJpeg(uint8_t const* data, size_t size, cv::Mat& bgr, JpegFrameCheck const& check = {},
                        std::string* refusal = nullptr);

}  // namespace Qelvaris
