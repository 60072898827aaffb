// The picture size an image file declares in its header, read without decoding the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Qelvaris {
namespace Util {

struct DeclaredSize {
    // The format, as a short name for log lines ("PNG", "JPEG", ...); empty when no decoder takes the file.
    std::string format;
    uint64_t width = 0;
    uint64_t height = 0;
    // The largest block of pixels the decoder reads into a buffer of its own before the picture (a TIFF tile or
    // strip), 0 when it has none.
    uint64_t blockPixels = 0;
    // Bytes per pixel that the decoder holds besides the picture it hands over (JPEG 2000 keeps every sample of
    // every component as a 32-bit number), 0 when it holds no more than a few rows.
    uint64_t workingBytesPerPixel = 0;
};

// What the header of a file tells.
enum class HeaderRead {
    NOT_AN_IMAGE,  // no format the image library decodes begins this way: the decoder refuses the file itself
    SIZED,         // a format the image library decodes, with the size read from its header
    UNSIZED,       // a format the image library decodes whose size could not be read: it must not be decoded
};

// Copies up to `count` bytes from `offset` of the file into `out` and returns how many it copied.
using ByteReader = std::function<size_t(uint64_t offset, uint8_t* out, size_t count)>;

// Recognises the format as the image library does (from the first bytes) and reads the size as its decoder would:
// PNG, JPEG (the markers walked as libjpeg walks them), BMP (every header the decoder takes), TIFF and BigTIFF (the
// first directory, its tile or strip), WebP, JPEG 2000 (code stream or JP2 box), PNM, PAM, PFM, Sun raster and
// Radiance HDR. A DICOM or OpenEXR file, and a header cut short or malformed, is UNSIZED.
HeaderRead readDeclaredSize(ByteReader const& read, DeclaredSize& size);
HeaderRead readDeclaredSize(std::vector<uint8_t> const& bytes, DeclaredSize& size);
// A file that cannot be opened is NOT_AN_IMAGE: the decoder then fails to read it as well.
HeaderRead readDeclaredSize(std::string const& path, DeclaredSize& size);

// Empty when a file of this header may be decoded into at most `maxPixels` pixels; otherwise the reason, for a log
// line. Refused: a size that cannot be read; more pixels than `maxPixels`; a TIFF tile or strip larger than its
// own picture and 2^24 pixels; a decoder that would hold more bytes than `maxPixels` RGB pixels take. A file no
// decoder takes passes: the decoder refuses it itself.
std::string decodingProblem(HeaderRead read, DeclaredSize const& size, uint64_t maxPixels);

}  // namespace Util
}  // namespace Qelvaris
