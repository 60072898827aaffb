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
    // Bytes that the decoder holds besides the picture it hands over, 0 when no more than a few rows: the
    // coefficients of a JPEG of several scans; the samples, per-tile state and the precincts and code-blocks of a
    // tile of JPEG 2000; the buffer of a TIFF tile or strip; the 32-bit pixels of a lossless WebP or one with
    // alpha; the floating-point picture of Radiance HDR and PFM. Saturates rather than wraps.
    uint64_t workingBytes = 0;
    // A JPEG of several scans: the blocks of 8 x 8 samples that its scans pass over, all scans together (each scan
    // is one pass over the blocks of its components, however little data it holds).
    uint64_t scanBlocks = 0;
    // JPEG 2000: the tiles, and the tiles times the components, each of which the decoder keeps state for.
    uint64_t tiles = 0;
    uint64_t tileComponents = 0;
    // JPEG 2000: the components of the code stream; and the same where the file is a bare code stream, without the
    // boxes of JP2 that could say what they are (the decoder then takes them for RGB), 0 otherwise.
    uint64_t components = 0;
    uint64_t codestreamComponents = 0;
};

// The bounds a decoding is held to besides its bytes: no side above 65535 pixels (images carry 16-bit sides), and
// bounds on the work that a few bytes of header can order, which memory alone does not limit.
constexpr uint64_t MAX_DECODED_SIDE = 65535;
constexpr uint64_t MAX_SCAN_BLOCKS = uint64_t{1} << 25;
constexpr uint64_t MAX_TILES = 16384;
constexpr uint64_t MAX_TILE_COMPONENTS = 65536;

// What the header of a file tells.
enum class HeaderRead {
    NOT_AN_IMAGE,  // no format the image library decodes begins this way: the decoder refuses the file itself
    SIZED,         // a format the image library decodes, with the size read from its header
    UNSIZED,       // a format the image library decodes whose size could not be read: it must not be decoded
};

// Copies up to `count` bytes from `offset` of the file into `out` and returns how many it copied.
using ByteReader = std::function<size_t(uint64_t offset, uint8_t* out, size_t count)>;

// Recognises the format as the image library does (from the first bytes) and reads the size as its decoder would:
// PNG, JPEG (the markers walked as libjpeg walks them, through every scan), BMP (every header the decoder takes),
// TIFF and BigTIFF (the first directory, its tile or strip), WebP, JPEG 2000 (code stream or JP2 box), PNM, PAM,
// PFM, Sun raster and Radiance HDR (its header read as its decoder reads it). A DICOM or OpenEXR file, and a header cut
// short or malformed, is UNSIZED.
HeaderRead readDeclaredSize(ByteReader const& read, DeclaredSize& size);
HeaderRead readDeclaredSize(uint8_t const* data, size_t bytes, DeclaredSize& size);
HeaderRead readDeclaredSize(std::vector<uint8_t> const& bytes, DeclaredSize& size);
// The file open as `fd`, read from its start whatever its offset; a file that cannot be read is NOT_AN_IMAGE.
HeaderRead readDeclaredSize(int fd, DeclaredSize& size);

// Empty when a file of this header may be decoded into at most `maxPixels` pixels, the decoder holding at most
// `budgetBytes` bytes (the picture at 3 bytes a pixel and its working memory); otherwise the reason, for a log
// line. Refused: a size that cannot be read; more pixels than `maxPixels`; a side above MAX_DECODED_SIDE; a TIFF
// tile or strip larger than its own picture and 2^24 pixels; JPEG scans or JPEG 2000 tiles beyond the bounds
// above; more bytes than `budgetBytes`. A file no decoder takes passes: the decoder refuses it itself.
std::string decodingProblem(HeaderRead read, DeclaredSize const& size, uint64_t maxPixels, uint64_t budgetBytes);

// Whether the Radiance HDR decoder of the image library reads the whole of these bytes without an error: the
// header lines as it reads them (in pieces of at most 127 bytes) up to an empty one, the format line among them, the
// resolution line giving `width` and `height` (as sscanf reads it), and every scanline, run-length coded or flat,
// within the file. (The decoder leaves its file open when it fails.) Time linear in the file's length.
bool radiancePixelsReadable(uint8_t const* data, size_t bytes, uint64_t width, uint64_t height);

}  // namespace Util
}  // namespace Qelvaris
