#include "util/image_header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include <unistd.h>

namespace Qelvaris {
namespace Util {

namespace {

// A window of the file: fixed-width integers at absolute offsets, in either byte order.
class Header {
  public:
    explicit Header(ByteReader const& read) : read(read) {}

    bool bytes(uint64_t offset, uint8_t* out, size_t count) const { return read(offset, out, count) == count; }
    // Moves `offset` to the next byte of this value at or after it; false at the end of the file. The bytes are
    // read a window at a time, so that a walk through a whole file reads each of its bytes about once.
    bool find(uint64_t& offset, uint8_t value) const {
        for (;;) {
            if (offset < windowStart || offset >= windowStart + windowSize) {
                windowStart = offset;
                windowSize = read(offset, window.data(), window.size());
                if (windowSize == 0) return false;
            }
            const size_t skip = offset - windowStart;
            if (auto const* at = static_cast<uint8_t const*>(std::memchr(&window[skip], value, windowSize - skip))) {
                offset = windowStart + static_cast<uint64_t>(at - window.data());
                return true;
            }
            offset = windowStart + windowSize;
        }
    }
    bool byteAt(uint64_t offset, uint8_t& value) const {
        if (offset >= windowStart && offset < windowStart + windowSize) {
            value = window[offset - windowStart];
            return true;
        }
        return bytes(offset, &value, 1);
    }
    // The bytes of a literal, without its closing NUL (a literal may hold NULs of its own).
    template <size_t N>
    bool matches(uint64_t offset, const char (&text)[N]) const {
        uint8_t found[N] = {};
        return bytes(offset, found, N - 1) && std::memcmp(found, text, N - 1) == 0;
    }
    bool unsignedAt(uint64_t offset, size_t width, bool bigEndian, uint64_t& value) const {
        uint8_t raw[8] = {};
        if (width > sizeof raw || !bytes(offset, raw, width)) return false;
        value = 0;
        for (size_t i = 0; i < width; i++) value |= uint64_t{raw[bigEndian ? width - 1 - i : i]} << (8 * i);
        return true;
    }

  private:
    ByteReader const& read;
    mutable std::array<uint8_t, 16384> window{};
    mutable uint64_t windowStart = 0;
    mutable size_t windowSize = 0;
};

// The outcome of one format's reader: the file is not of this format, or it is and its size was or was not read.
enum class Read { OTHER, SIZED, UNSIZED };

Read sized(bool ok) { return ok ? Read::SIZED : Read::UNSIZED; }

uint64_t times(uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}
uint64_t plus(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

Read pngSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "\x89PNG\r\n\x1a\n")) return Read::OTHER;
    return sized(h.matches(12, "IHDR") && h.unsignedAt(16, 4, true, size.width) &&
                 h.unsignedAt(20, 4, true, size.height));
}

// The components of a JPEG frame (its segment from the marker on), for what a decoding of several scans holds and does:
// libjpeg then keeps every block's coefficients until the last scan (64 16-bit values each), and each scan passes over
// the blocks of its components. A component's blocks are counted as libjpeg allocates them, rounded up to whole
// sampling units.
struct JpegFrame {
    bool progressive = false;
    uint64_t width = 0, height = 0;
    std::vector<uint8_t> ids;
    std::vector<uint64_t> blocks;
    bool sampled = false;  // every sampling factor 1 to 4: otherwise libjpeg refuses the frame before decoding

    bool read(Header const& h, uint64_t segment, uint8_t code) {
        uint64_t count = 0;
        progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
        if (!h.unsignedAt(segment + 5, 2, true, height) || !h.unsignedAt(segment + 7, 2, true, width) ||
            !h.unsignedAt(segment + 9, 1, true, count))
            return false;
        std::vector<uint8_t> factors(count);
        ids.resize(count);
        uint64_t hMax = 1, vMax = 1;
        sampled = count > 0;
        for (uint64_t i = 0; i < count; i++) {
            if (!h.byteAt(segment + 10 + 3 * i, ids[i]) || !h.byteAt(segment + 11 + 3 * i, factors[i])) {
                sampled = false;  // cut short: libjpeg fails on it
                return true;
            }
            const uint64_t hi = factors[i] >> 4, vi = factors[i] & 15;
            sampled = sampled && hi >= 1 && hi <= 4 && vi >= 1 && vi <= 4;
            hMax = std::max(hMax, hi), vMax = std::max(vMax, vi);
        }
        if (!sampled) return true;
        for (uint8_t f : factors) {
            const uint64_t hi = f >> 4, vi = f & 15;
            const uint64_t across = ceilDiv(ceilDiv(width * hi, hMax), 8),
                           down = ceilDiv(ceilDiv(height * vi, vMax), 8);
            blocks.push_back(ceilDiv(across, hi) * hi * ceilDiv(down, vi) * vi);
        }
        return true;
    }
    // The blocks of the components a scan header names (unknown ones count for nothing: libjpeg refuses them).
    uint64_t scanBlocks(Header const& h, uint64_t segment) const {
        uint64_t count = 0, total = 0;
        if (!sampled || !h.unsignedAt(segment + 4, 1, true, count)) return 0;
        for (uint64_t i = 0; i < count; i++) {
            uint8_t id = 0;
            if (!h.byteAt(segment + 5 + 2 * i, id)) break;
            for (size_t c = 0; c < ids.size(); c++) {
                if (ids[c] == id) {
                    total += blocks[c];
                    break;
                }
            }
        }
        return total;
    }
    bool allComponents(Header const& h, uint64_t segment) const {
        uint64_t count = 0;
        return h.unsignedAt(segment + 4, 1, true, count) && count == ids.size();
    }
};

// The markers as libjpeg reads them: bytes other than 0xFF before a marker are skipped, as are fill bytes and
// stuffed zeros, up to the first frame header (SOF0 to SOF15 but DHT, JPG and DAC). A marker libjpeg refuses
// before the frame (a second SOI, scan data, the end of the image, an unknown code) leaves the size unread. After
// the frame the walk goes on through every scan, its entropy-coded data skipped up to the next marker, until the
// end of the image or a marker libjpeg stops at: a decoding of several scans (progressive, or a first scan without
// every component) holds all coefficients and passes over them once per scan.
Read jpegSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "\xFF\xD8\xFF")) return Read::OTHER;
    JpegFrame frame;
    bool haveFrame = false, multiScan = false;
    uint64_t scans = 0, scanBlocks = 0;
    const auto finish = [&] {
        if (!haveFrame) return Read::UNSIZED;
        size.width = frame.width;
        size.height = frame.height;
        if (multiScan) {
            for (uint64_t blocks : frame.blocks)
                size.workingBytes = plus(size.workingBytes, times(blocks, 64 * sizeof(int16_t)));
            size.scanBlocks = scanBlocks;
        }
        return Read::SIZED;
    };
    uint64_t offset = 2;
    for (;;) {
        // Anything up to the next 0xFF, then the fill bytes, then the code; 0 is a stuffed zero, and in the
        // entropy-coded data of a scan so is a restart marker.
        uint8_t code = 0;
        do {
            if (!h.find(offset, 0xFF)) return finish();
            do {
                if (!h.byteAt(++offset, code)) return finish();
            } while (code == 0xFF);
            offset++;
        } while (code == 0x00 || (scans > 0 && code >= 0xD0 && code <= 0xD7));
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // TEM and RSTn carry no length
        if (haveFrame && code == 0xD9) return finish();                // the end of the image
        uint64_t length = 0;
        if (!h.unsignedAt(offset, 2, true, length)) return finish();
        const uint64_t segment = offset - 2;
        const bool isFrame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        const bool skipped = (code >= 0xE0 && code <= 0xEF) || code == 0xFE || code == 0xDC;  // APPn, COM, DNL
        const bool tables = code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD;     // DHT, DAC, DQT, DRI
        if (!haveFrame) {
            if (isFrame) {
                // A height of 0 would be given later by a DNL segment, which libjpeg does not take.
                if (!frame.read(h, segment, code) || frame.width == 0 || frame.height == 0) return Read::UNSIZED;
                haveFrame = true;
            } else if (!skipped && !tables) {
                return Read::UNSIZED;
            } else if (length < 2 && tables) {  // libjpeg refuses tables that are too short
                return Read::UNSIZED;
            }
        } else if (code == 0xDA) {
            if (scans++ == 0) multiScan = frame.progressive || !frame.allComponents(h, segment);
            scanBlocks = plus(scanBlocks, frame.scanBlocks(h, segment));
        } else if (!skipped && !tables) {
            return finish();  // a second frame, or a marker libjpeg stops at
        }
        // libjpeg skips a too short length's segment by nothing at all.
        offset += std::max<uint64_t>(length, 2);
    }
}

// The size of a BMP as the decoder reads it: 16-bit sides in the 12-byte OS/2 header, signed 32-bit sides in
// every header of 36 bytes or more (a negative height stands for rows stored top down).
Read bmpSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "BM")) return Read::OTHER;
    uint64_t headerSize = 0;
    if (!h.unsignedAt(14, 4, false, headerSize)) return Read::UNSIZED;
    if (headerSize == 12)
        return sized(h.unsignedAt(18, 2, false, size.width) && h.unsignedAt(20, 2, false, size.height));
    uint64_t width = 0, height = 0;
    if (headerSize < 36 || headerSize > std::numeric_limits<int32_t>::max() || !h.unsignedAt(18, 4, false, width) ||
        !h.unsignedAt(22, 4, false, height))
        return Read::UNSIZED;
    const auto magnitude = [](uint64_t value) {
        const auto signedValue = static_cast<int32_t>(static_cast<uint32_t>(value));
        return static_cast<uint64_t>(signedValue < 0 ? -int64_t{signedValue} : int64_t{signedValue});
    };
    size.width = magnitude(width);
    size.height = magnitude(height);
    return Read::SIZED;
}

// One entry of a TIFF directory as libtiff reads an integer tag: any integer type, the first value, which sits in
// the entry when all values fit there and at the offset the entry gives otherwise. Negative values are refused.
bool tiffInteger(Header const& h, uint64_t entry, bool big, bool bigTiff, uint64_t& value) {
    uint64_t type = 0, count = 0;
    const size_t countWidth = bigTiff ? 8 : 4;
    if (!h.unsignedAt(entry + 2, 2, big, type) || !h.unsignedAt(entry + 4, countWidth, big, count) || count == 0)
        return false;
    size_t width;
    bool isSigned = false;
    switch (type) {
        case 1:  // BYTE
        case 6:  // SBYTE
            width = 1, isSigned = type == 6;
            break;
        case 3:  // SHORT
        case 8:  // SSHORT
            width = 2, isSigned = type == 8;
            break;
        case 4:   // LONG
        case 9:   // SLONG
        case 13:  // IFD
            width = 4, isSigned = type == 9;
            break;
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            width = 8, isSigned = type == 17;
            break;
        default:
            return false;
    }
    const size_t field = bigTiff ? 8 : 4;
    uint64_t at = entry + 4 + countWidth;
    if (count > field / width) {
        if (!h.unsignedAt(at, field, big, at)) return false;
    }
    if (!h.unsignedAt(at, width, big, value)) return false;
    if (isSigned && (value >> (8 * width - 1)) != 0) return false;
    return true;
}

// The first directory's ImageWidth and ImageLength, and the tile (TileWidth x TileLength) or strip (ImageWidth x
// RowsPerStrip) that the decoder reads into a buffer of its own. The first of duplicate tags counts, as in
// libtiff.
Read tiffSize(Header const& h, DeclaredSize& size) {
    bool big, bigTiff;
    if (h.matches(0, "II*\0")) {
        big = false, bigTiff = false;
    } else if (h.matches(0, "MM\0*")) {
        big = true, bigTiff = false;
    } else if (h.matches(0, "II+\0")) {
        big = false, bigTiff = true;
    } else if (h.matches(0, "MM\0+")) {
        big = true, bigTiff = true;
    } else {
        return Read::OTHER;
    }
    uint64_t directory = 0, entries = 0;
    const size_t entrySize = bigTiff ? 20 : 12;
    if (bigTiff) {
        uint64_t offsetSize = 0;
        if (!h.unsignedAt(4, 2, big, offsetSize) || offsetSize != 8 || !h.unsignedAt(8, 8, big, directory) ||
            !h.unsignedAt(directory, 8, big, entries))
            return Read::UNSIZED;
    } else if (!h.unsignedAt(4, 4, big, directory) || !h.unsignedAt(directory, 2, big, entries)) {
        return Read::UNSIZED;
    }
    const uint64_t first = directory + (bigTiff ? 8 : 2);
    enum { WIDTH, LENGTH, BITS, SAMPLES, ROWS_PER_STRIP, TILE_WIDTH, TILE_LENGTH, TAGS };
    constexpr uint64_t TAG_NUMBERS[TAGS] = {256, 257, 258, 277, 278, 322, 323};
    uint64_t values[TAGS] = {};
    bool seen[TAGS] = {};
    // A directory holds at most 65535 entries in a classic file; a BigTIFF count beyond that is no picture's.
    if (entries > 65535) return Read::UNSIZED;
    for (uint64_t i = 0; i < entries; i++) {
        const uint64_t entry = first + entrySize * i;
        uint64_t tag = 0;
        if (!h.unsignedAt(entry, 2, big, tag)) return Read::UNSIZED;
        for (int t = 0; t < TAGS; t++) {
            if (tag != TAG_NUMBERS[t] || seen[t]) continue;
            if (!tiffInteger(h, entry, big, bigTiff, values[t])) return Read::UNSIZED;
            seen[t] = true;
        }
    }
    if (!seen[WIDTH] || !seen[LENGTH]) return Read::UNSIZED;
    size.width = values[WIDTH];
    size.height = values[LENGTH];
    if (seen[TILE_WIDTH] || seen[TILE_LENGTH]) {
        if (values[TILE_WIDTH] == 0 || values[TILE_LENGTH] == 0) return Read::UNSIZED;
        size.blockPixels = values[TILE_WIDTH] * values[TILE_LENGTH];  // each below 2^32: no overflow
    } else {
        // No RowsPerStrip, 0 or 2^32 - 1: the whole picture is one strip.
        uint64_t rows = values[ROWS_PER_STRIP];
        if (!seen[ROWS_PER_STRIP] || rows == 0 || rows == 0xFFFFFFFFu) rows = size.height;
        if (size.width > 0 && rows > std::numeric_limits<uint64_t>::max() / size.width) return Read::UNSIZED;
        size.blockPixels = size.width * rows;
    }
    // The decoder reads each tile or strip into a buffer of its own: at 4 bytes a pixel (R, G, B, A) for samples
    // of up to 8 bits, as the samples are for deeper ones; besides, a pixel of more than 3 bytes is converted
    // through another byte (measured: 8-bit RGB and grey 4 bytes a pixel, 8-bit RGBA 5, 16-bit RGB 7, 16-bit
    // RGBA 9).
    const uint64_t samples = seen[SAMPLES] ? std::max<uint64_t>(values[SAMPLES], 1) : 1;
    const uint64_t pixelBytes = times(samples, ceilDiv(seen[BITS] ? std::max<uint64_t>(values[BITS], 1) : 1, 8));
    size.workingBytes = times(size.blockPixels, plus(std::max<uint64_t>(pixelBytes, 4), pixelBytes > 3 ? 1 : 0));
    return Read::SIZED;
}

// The lossless decoder holds the picture as 32-bit pixels; a lossy one with alpha decodes into a buffer of 4 bytes
// a pixel, besides its alpha plane, before converting. The lossless header, or the image chunk and the alpha flag
// of the extended one, tell.
Read webpSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "RIFF") || !h.matches(8, "WEBP")) return Read::OTHER;
    uint64_t a = 0, b = 0;
    bool alpha = false, lossless = false;
    if (h.matches(12, "VP8X")) {  // extended: flags, then canvas size minus one, 24 bits each
        uint64_t flags = 0;
        if (!h.unsignedAt(20, 1, false, flags) || !h.unsignedAt(24, 3, false, a) || !h.unsignedAt(27, 3, false, b))
            return Read::UNSIZED;
        size.width = a + 1, size.height = b + 1;
        alpha = (flags & 0x10) != 0;
        // The image chunk follows the optional ones (ICC profile, animation, alpha), each padded to an even size.
        uint64_t offset = 30, chunkSize = 0;
        for (int chunks = 0; chunks < 64 && h.unsignedAt(offset + 4, 4, false, chunkSize); chunks++) {
            if (h.matches(offset, "VP8L")) lossless = true;
            if (h.matches(offset, "VP8L") || h.matches(offset, "VP8 ")) break;
            offset += 8 + chunkSize + (chunkSize & 1);
        }
    } else if (h.matches(12, "VP8L")) {  // lossless: signature byte, then 14 bits each of size minus one
        uint64_t bits = 0;
        if (!h.matches(20, "\x2f") || !h.unsignedAt(21, 4, false, bits)) return Read::UNSIZED;
        size.width = (bits & 0x3FFF) + 1, size.height = ((bits >> 14) & 0x3FFF) + 1;
        lossless = true;
    } else if (h.matches(12, "VP8 ")) {  // lossy: key frame start code, then 14-bit sizes
        if (!h.matches(23, "\x9d\x01\x2a") || !h.unsignedAt(26, 2, false, a) || !h.unsignedAt(28, 2, false, b))
            return Read::UNSIZED;
        size.width = a & 0x3FFF, size.height = b & 0x3FFF;
    } else {
        return Read::UNSIZED;
    }
    const uint64_t pixels = times(size.width, size.height);
    if (lossless)
        size.workingBytes = times(pixels, 4);
    else if (alpha)
        size.workingBytes = times(pixels, 5);
    return Read::SIZED;
}

// How a JPEG 2000 tile-component is coded, from a COD or COC segment: its decomposition levels, the exponents of
// its code-block size and of its precinct size at each resolution (15 unless the segment gives them).
struct Jpeg2000Coding {
    uint64_t levels = 0;
    uint64_t blockWidth = 6, blockHeight = 6;
    std::array<uint8_t, 33> precinctWidth{}, precinctHeight{};

    Jpeg2000Coding() { precinctWidth.fill(15), precinctHeight.fill(15); }

    // The coding parameters that follow the style byte at `at`; `precincts`: the style gives precinct sizes.
    bool read(Header const& h, uint64_t at, bool precincts) {
        uint64_t width = 0, height = 0;
        if (!h.unsignedAt(at, 1, true, levels) || !h.unsignedAt(at + 1, 1, true, width) ||
            !h.unsignedAt(at + 2, 1, true, height) || levels > 32)
            return false;
        blockWidth = width + 2, blockHeight = height + 2;
        precinctWidth.fill(15), precinctHeight.fill(15);
        for (uint64_t r = 0; precincts && r <= levels; r++) {
            uint8_t sizes = 0;
            if (!h.byteAt(at + 5 + r, sizes)) return false;
            precinctWidth[r] = sizes & 15, precinctHeight[r] = sizes >> 4;
        }
        return true;
    }
};

// The decoder's structures for the precincts and code-blocks of one tile-component of [x0, x1) x [y0, y1) on the
// component's own grid, as the decoder lays them out: per resolution a grid of precincts, each of them divided,
// per band, into code-blocks no larger than the precinct's share of the band. They cost some 400 bytes a
// code-block (with its coding-pass segments and its nodes in the precinct's tag trees) and 150 a precinct of a
// band: precincts of 2 x 2 samples make a code-block of nearly every sample.
uint64_t jpeg2000BlockBytes(Jpeg2000Coding const& c, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1) {
    constexpr uint64_t CODE_BLOCK_STATE = 400, PRECINCT_STATE = 150;
    const auto ceilShift = [](uint64_t v, uint64_t n) { return (v + (uint64_t{1} << n) - 1) >> n; };
    // Cells of 2^n on [a, b): from the cell holding a up to the one holding b - 1.
    const auto cells = [&](uint64_t a, uint64_t b, uint64_t n) {
        return a >= b ? uint64_t{0} : ceilShift(b, n) - (a >> n);
    };
    uint64_t total = 0;
    for (uint64_t r = 0; r <= c.levels; r++) {
        const uint64_t level = c.levels - r;
        const uint64_t rx0 = ceilShift(x0, level), rx1 = ceilShift(x1, level), ry0 = ceilShift(y0, level),
                       ry1 = ceilShift(y1, level);
        const uint64_t pw = c.precinctWidth[r], ph = c.precinctHeight[r];
        const uint64_t precincts = times(cells(rx0, rx1, pw), cells(ry0, ry1, ph));
        // The bands of a resolution above the lowest halve its precincts; code-blocks do not exceed them.
        const uint64_t bands = r == 0 ? 1 : 3, shift = r == 0 ? 0 : 1;
        const uint64_t bw = std::min(c.blockWidth, pw > shift ? pw - shift : 0),
                       bh = std::min(c.blockHeight, ph > shift ? ph - shift : 0);
        // Each band spans about the resolution's extent halved; its code-blocks, on a grid aligned with the
        // precincts', at most those of that extent plus one per precinct boundary crossed.
        const uint64_t bandX0 = r == 0 ? rx0 : rx0 >> 1, bandX1 = r == 0 ? rx1 : ceilShift(rx1, 1),
                       bandY0 = r == 0 ? ry0 : ry0 >> 1, bandY1 = r == 0 ? ry1 : ceilShift(ry1, 1);
        const uint64_t blocks = times(cells(bandX0, bandX1, bw), cells(bandY0, bandY1, bh));
        total = plus(total, times(bands, plus(times(blocks, CODE_BLOCK_STATE), times(precincts, PRECINCT_STATE))));
    }
    return total;
}

// The SIZ segment that follows SOC at the start of a JPEG 2000 code stream: the reference grid less its offsets,
// its tiles and its components. The decoder holds every sample of every component as a 32-bit number, keeps state
// for each tile and each component of a tile (some 16 KB and 2 KB: coding parameters that it allocates for all
// tiles as it reads the header), and lays out the precincts and code-blocks of a tile before decoding it, which it
// does one tile after another. Those are counted for the largest tile, each component coded in the costliest way
// that any COD or COC segment of the main header or of a tile-part header gives it.
bool codestreamSize(Header const& h, uint64_t start, DeclaredSize& size) {
    uint64_t gridWidth = 0, gridHeight = 0, left = 0, top = 0, tileWidth = 0, tileHeight = 0, tileLeft = 0, tileTop = 0,
             components = 0, sizLength = 0;
    if (!h.matches(start, "\xFF\x4F\xFF\x51") || !h.unsignedAt(start + 4, 2, true, sizLength) ||
        !h.unsignedAt(start + 8, 4, true, gridWidth) || !h.unsignedAt(start + 12, 4, true, gridHeight) ||
        !h.unsignedAt(start + 16, 4, true, left) || !h.unsignedAt(start + 20, 4, true, top) ||
        !h.unsignedAt(start + 24, 4, true, tileWidth) || !h.unsignedAt(start + 28, 4, true, tileHeight) ||
        !h.unsignedAt(start + 32, 4, true, tileLeft) || !h.unsignedAt(start + 36, 4, true, tileTop) ||
        !h.unsignedAt(start + 40, 2, true, components))
        return false;
    if (left >= gridWidth || top >= gridHeight || components == 0 || tileWidth == 0 || tileHeight == 0 ||
        tileLeft >= gridWidth || tileTop >= gridHeight || tileLeft > left || tileTop > top)
        return false;
    size.width = gridWidth - left;
    size.height = gridHeight - top;
    size.components = components;
    size.tiles = times(ceilDiv(gridWidth - tileLeft, tileWidth), ceilDiv(gridHeight - tileTop, tileHeight));
    size.tileComponents = times(size.tiles, components);
    // The subsampling of each component, which the decoder takes from 1 to 255.
    std::vector<std::pair<uint64_t, uint64_t>> sampling(std::min<uint64_t>(components, 16384));
    for (size_t i = 0; i < sampling.size(); i++) {
        if (!h.unsignedAt(start + 43 + 3 * i, 1, true, sampling[i].first) ||
            !h.unsignedAt(start + 44 + 3 * i, 1, true, sampling[i].second))
            return false;
        sampling[i].first = std::max<uint64_t>(sampling[i].first, 1);
        sampling[i].second = std::max<uint64_t>(sampling[i].second, 1);
    }
    // The largest tile: the first, or the one after it in either direction where the first is cut by the
    // picture's offset.
    uint64_t largestX0 = left, largestY0 = top, largestX1 = std::min(gridWidth, tileLeft + tileWidth),
             largestY1 = std::min(gridHeight, tileTop + tileHeight);
    if (largestX1 < gridWidth && largestX1 - largestX0 < std::min(tileWidth, gridWidth - largestX1))
        largestX0 = largestX1, largestX1 = std::min(gridWidth, largestX0 + tileWidth);
    if (largestY1 < gridHeight && largestY1 - largestY0 < std::min(tileHeight, gridHeight - largestY1))
        largestY0 = largestY1, largestY1 = std::min(gridHeight, largestY0 + tileHeight);

    // The coding segments: COD for every component, COC for one; in the main header and in each tile-part's.
    // Each segment costs its components again, so that a header of many components and many segments could order
    // hours of this: past MAX_COSTINGS component costings the size is not read. No picture comes near it (16384
    // tiles of four components, each tile with its own COD, take 65536).
    constexpr uint64_t MAX_COSTINGS = uint64_t{1} << 20;
    uint64_t costings = 0;
    std::vector<uint64_t> blockBytes(sampling.size(), 0);
    const auto apply = [&](Jpeg2000Coding const& coding, uint64_t component, bool all) {
        const uint64_t first = all ? 0 : component,
                       end = all ? sampling.size() : std::min<uint64_t>(component + 1, sampling.size());
        costings += end - std::min(first, end);
        if (costings > MAX_COSTINGS) return false;
        for (uint64_t i = first; i < end; i++) {
            const auto [dx, dy] = sampling[i];
            blockBytes[i] =
                std::max(blockBytes[i], jpeg2000BlockBytes(coding, ceilDiv(largestX0, dx), ceilDiv(largestY0, dy),
                                                           ceilDiv(largestX1, dx), ceilDiv(largestY1, dy)));
        }
        return true;
    };
    apply(Jpeg2000Coding{}, 0, true);  // a code stream without COD is refused by the decoder: the least cost
    // One COD or COC segment at `at`: false where it cannot be read, which ends the walk of its header, or where
    // the costings run out.
    const auto applySegment = [&](uint64_t code, uint64_t at) {
        Jpeg2000Coding coding;
        const uint64_t index = components < 257 ? 1 : 2;
        uint64_t style = 0, component = 0;
        const uint64_t styleAt = code == 0xFF52 ? at + 4 : at + 4 + index;
        if ((code == 0xFF53 && !h.unsignedAt(at + 4, index, true, component)) ||
            !h.unsignedAt(styleAt, 1, true, style) || !coding.read(h, styleAt + (code == 0xFF52 ? 5 : 1), style & 1))
            return false;
        return apply(coding, component, code == 0xFF52);
    };
    uint64_t offset = start + 4 + sizLength;
    for (uint64_t steps = 0; steps < (uint64_t{1} << 22); steps++) {
        uint64_t marker = 0, length = 0;
        if (!h.unsignedAt(offset, 2, true, marker) || marker == 0xFFD9 || !h.unsignedAt(offset + 2, 2, true, length))
            break;
        if (marker == 0xFF90) {  // SOT: the tile-part's header follows; Psot bytes from SOT on, 0 up to the end
            uint64_t partLength = 0;
            if (!h.unsignedAt(offset + 6, 4, true, partLength)) break;
            // The header's segments up to SOD, within the tile-part: the walks of successive tile-parts cover
            // disjoint bytes, so that each marker is visited once however the tile-parts are chained.
            const uint64_t end = partLength == 0 ? std::numeric_limits<uint64_t>::max() : plus(offset, partLength);
            uint64_t at = offset + 2 + length;
            for (uint64_t m = 0, code = 0, l = 0; m < 4096 && at < end; m++, at += 2 + l) {
                if (!h.unsignedAt(at, 2, true, code) || code == 0xFF93 || code == 0xFF90 ||
                    !h.unsignedAt(at + 2, 2, true, l))
                    break;
                if ((code == 0xFF52 || code == 0xFF53) && !applySegment(code, at)) break;
            }
            if (partLength == 0) break;
            offset += partLength;
            continue;
        }
        if ((marker == 0xFF52 || marker == 0xFF53) && !applySegment(marker, offset)) break;
        offset += 2 + length;
    }
    if (costings > MAX_COSTINGS) return false;
    uint64_t tileBlocks = 0;
    for (uint64_t bytes : blockBytes) tileBlocks = plus(tileBlocks, bytes);
    // Components beyond those counted (more than any picture has) cost at least as much as the last one.
    if (components > sampling.size())
        tileBlocks = plus(tileBlocks, times(components - sampling.size(), blockBytes.back()));
    constexpr uint64_t TILE_STATE = 16384, TILE_COMPONENT_STATE = 2048;
    size.workingBytes = plus(plus(times(times(size.width, size.height), 4 * components), tileBlocks),
                             plus(times(size.tiles, TILE_STATE), times(size.tileComponents, TILE_COMPONENT_STATE)));
    return true;
}

// A JP2 file is a sequence of boxes (32-bit length, 4-letter type; length 1: a 64-bit length follows; 0: up to
// the end); the code stream is the contents of the first "jp2c" box. The header box "jp2h" holds boxes of its own,
// two of which make the decoder build more than the code stream's components: a palette ("pclr") expands a
// component into one new component per palette column, 4 bytes a sample, while the old ones are still held; and a
// colour specification ("colr", the first one counts) of sYCC is converted to RGB through a picture of its own.
// The decoder applies those boxes where they stand at the top level too, once the header box has been read and
// before the code stream: they are charged there alike.
Read jpeg2000Size(Header const& h, DeclaredSize& size) {
    if (h.matches(0, "\xFF\x4F\xFF\x51")) {
        if (!codestreamSize(h, 0, size)) return Read::UNSIZED;
        size.codestreamComponents = size.components;
        return Read::SIZED;
    }
    if (!h.matches(0, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A")) return Read::OTHER;
    uint64_t paletteColumns = 0;
    bool haveColour = false, sycc = false, haveHeader = false;
    uint64_t offset = 12;
    int boxes = 0;  // top-level boxes and those of the header box together
    // The length and header size of the box at `at`; false where they cannot be read.
    const auto box = [&](uint64_t at, uint64_t& length, uint64_t& header) {
        header = 8;
        if (!h.unsignedAt(at, 4, true, length)) return false;
        if (length == 1) {
            if (!h.unsignedAt(at + 8, 8, true, length)) return false;
            header = 16;
        }
        return true;
    };
    // A box that may stand in the header box, with its contents at `contents`: false where it cannot be read.
    const auto headerBox = [&](uint64_t at, uint64_t contents) {
        if (h.matches(at + 4, "pclr") && paletteColumns == 0) {
            if (!h.unsignedAt(contents + 2, 1, true, paletteColumns)) return false;
        } else if (h.matches(at + 4, "colr") && !haveColour) {
            uint64_t method = 0, space = 0;
            haveColour = true;
            sycc = h.unsignedAt(contents, 1, true, method) && method == 1 &&
                   h.unsignedAt(contents + 3, 4, true, space) && space == 18;
        }
        return true;
    };
    for (; boxes < 4096; boxes++) {
        uint64_t length = 0, header = 8;
        if (!box(offset, length, header)) return Read::UNSIZED;
        if (h.matches(offset + 4, "jp2c")) {
            if (!codestreamSize(h, offset + header, size)) return Read::UNSIZED;
            const uint64_t pixels = times(size.width, size.height);
            size.workingBytes = plus(size.workingBytes, times(pixels, times(paletteColumns, 4)));
            if (sycc) size.workingBytes = plus(size.workingBytes, times(pixels, 4));
            return Read::SIZED;
        }
        if (length < header) return Read::UNSIZED;  // 0 (the last box) or malformed, and no code stream yet
        if (h.matches(offset + 4, "jp2h")) {
            haveHeader = true;
            const uint64_t end = plus(offset, length);
            for (uint64_t at = offset + header, inner = 0, innerHeader = 8; at < end && boxes < 4096;
                 at = plus(at, inner), boxes++) {
                if (!box(at, inner, innerHeader) || inner < innerHeader) break;
                if (!headerBox(at, at + innerHeader)) return Read::UNSIZED;
            }
        } else if (haveHeader && !headerBox(offset, offset + header)) {
            return Read::UNSIZED;
        }
        offset = plus(offset, length);
    }
    return Read::UNSIZED;
}

// The text headers: numbers in decimal, separated by blanks, "#" starting a comment up to the end of the line.
class TextHeader {
  public:
    TextHeader(Header const& h, uint64_t offset) : h(h), offset(offset) {}

    // The next word, up to MAX_WORD characters; empty at the end of the header or past MAX_HEADER bytes.
    std::string word() {
        uint8_t c = 0;
        for (;;) {
            if (!next(c)) return {};
            if (c == '#') {
                while (c != '\n' && c != '\r') {
                    if (!next(c)) return {};
                }
            } else if (!std::isspace(c)) {
                break;
            }
        }
        std::string text(1, static_cast<char>(c));
        while (text.size() < MAX_WORD && next(c) && !std::isspace(c)) text += static_cast<char>(c);
        return text;
    }
    static bool number(std::string const& text, uint64_t& value) {
        if (text.empty() || text.size() > 18) return false;
        value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        return true;
    }

  private:
    static constexpr size_t MAX_WORD = 32;
    static constexpr uint64_t MAX_HEADER = 65536;
    bool next(uint8_t& c) { return offset < MAX_HEADER && h.byteAt(offset++, c); }

    Header const& h;
    uint64_t offset;
};

// PBM, PGM, PPM ("P1" to "P6"), PFM ("PF", "Pf"): width and height are the first two numbers. PAM ("P7"):
// WIDTH and HEIGHT lines up to ENDHDR. The PFM decoder reads the whole picture as 32-bit floats and converts it
// through a second floating-point copy: some 8 bytes a sample (three channels or, in "Pf", one).
Read portableSize(Header const& h, DeclaredSize& size) {
    uint8_t sign[3] = {};
    if (!h.bytes(0, sign, 3) || sign[0] != 'P' || !std::isspace(sign[2])) return Read::OTHER;
    TextHeader text(h, 2);
    if ((sign[1] >= '1' && sign[1] <= '6') || sign[1] == 'F' || sign[1] == 'f') {
        if (!TextHeader::number(text.word(), size.width) || !TextHeader::number(text.word(), size.height))
            return Read::UNSIZED;
        if (sign[1] == 'F' || sign[1] == 'f')
            size.workingBytes = times(times(size.width, size.height), sign[1] == 'F' ? 24 : 8);
        return Read::SIZED;
    }
    if (sign[1] != '7') return Read::OTHER;
    bool haveWidth = false, haveHeight = false;
    for (std::string key = text.word(); !key.empty() && key != "ENDHDR"; key = text.word()) {
        if (key == "WIDTH" && !haveWidth) {
            haveWidth = TextHeader::number(text.word(), size.width);
            if (!haveWidth) return Read::UNSIZED;
        } else if (key == "HEIGHT" && !haveHeight) {
            haveHeight = TextHeader::number(text.word(), size.height);
            if (!haveHeight) return Read::UNSIZED;
        }
    }
    return sized(haveWidth && haveHeight);
}

Read sunRasterSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "\x59\xA6\x6A\x95")) return Read::OTHER;
    return sized(h.unsignedAt(4, 4, true, size.width) && h.unsignedAt(8, 4, true, size.height));
}

// The header of a Radiance file as its decoder reads it: lines of at most 127 bytes (a longer line is read in
// pieces of 127 bytes, each taken as a line), the first one as it comes, then lines up to one that begins with a
// line feed (a piece that is only the line feed of a line of 127 bytes or more counts), the format line among
// them, and the resolution line, read as sscanf reads "-Y %d +X %d": blanks anywhere between the parts, signs
// allowed, numbers of any length but above 2^31 - 1 (which the decoder would take modulo 2^32). `pixels`: where
// the scanlines begin. False for a header the decoder fails on, or longer than 64 KB.
bool radianceHeader(Header const& h, uint64_t& width, uint64_t& height, uint64_t& pixels) {
    constexpr uint64_t MAX_HEADER = 65536;
    constexpr size_t PIECE = 127;
    uint64_t offset = 0;
    std::string line;
    const auto next = [&] {
        line.clear();
        uint8_t c = 0;
        while (line.size() < PIECE && offset < MAX_HEADER && h.byteAt(offset, c)) {
            offset++;
            line += static_cast<char>(c);
            if (c == '\n') break;
        }
        return !line.empty() && offset < MAX_HEADER;
    };
    if (!next()) return false;
    bool format = false;
    for (;;) {
        if (!next()) return false;
        if (line[0] == '\n') break;
        format = format || line == "FORMAT=32-bit_rle_rgbe\n";
    }
    if (line != "\n" || !format || !next()) return false;
    pixels = offset;
    // sscanf reads the line up to its first NUL.
    const std::string text = line.substr(0, line.find('\0'));
    size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    };
    const auto literal = [&](const char* word) {
        if (text.compare(i, 2, word) != 0) return false;
        i += 2;
        return true;
    };
    const auto number = [&](uint64_t& value) {
        blanks();
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const size_t first = i;
        value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            value = std::min<uint64_t>(value * 10 + uint64_t(text[i] - '0'), uint64_t{1} << 32);
        // A side of 0 or less is refused by the decoder, one beyond 2^31 - 1 not read as written.
        return i > first && !negative && value > 0 && value <= uint64_t(std::numeric_limits<int32_t>::max());
    };
    if (!literal("-Y") || !number(height)) return false;
    blanks();
    return literal("+X") && number(width);
}

// Radiance: the header as the decoder reads it. The decoder reads the whole picture as 32-bit floats, three a
// pixel, first.
Read radianceSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "#?RGBE") && !h.matches(0, "#?RADIANCE")) return Read::OTHER;
    uint64_t pixels = 0;
    if (!radianceHeader(h, size.width, size.height, pixels)) return Read::UNSIZED;
    size.workingBytes = times(times(size.width, size.height), 12);
    return Read::SIZED;
}

// Formats the image library decodes but whose size is not read here. A DICOM file is known by "DICM" at byte 128,
// where a file of the formats tried before it may hold anything.
Read dicomFormat(Header const& h, DeclaredSize&) { return h.matches(128, "DICM") ? Read::UNSIZED : Read::OTHER; }
Read openExrFormat(Header const& h, DeclaredSize&) {
    return h.matches(0, "\x76\x2F\x31\x01") ? Read::UNSIZED : Read::OTHER;
}

struct Format {
    const char* name;
    Read (*read)(Header const&, DeclaredSize&);
};

// In the order in which the image library tries its decoders.
constexpr Format FORMATS[] = {
    {"BMP", bmpSize},
    {"Radiance HDR", radianceSize},
    {"JPEG", jpegSize},
    {"WebP", webpSize},
    {"Sun raster", sunRasterSize},
    {"PNM", portableSize},
    {"TIFF", tiffSize},
    {"PNG", pngSize},
    {"DICOM", dicomFormat},
    {"JPEG 2000", jpeg2000Size},
    {"OpenEXR", openExrFormat},
};

}  // namespace

HeaderRead readDeclaredSize(ByteReader const& read, DeclaredSize& size) {
    const Header header(read);
    for (Format const& format : FORMATS) {
        size = {};
        const Read result = format.read(header, size);
        if (result == Read::OTHER) continue;
        size.format = format.name;
        return result == Read::SIZED ? HeaderRead::SIZED : HeaderRead::UNSIZED;
    }
    size = {};
    return HeaderRead::NOT_AN_IMAGE;
}

HeaderRead readDeclaredSize(uint8_t const* data, size_t bytes, DeclaredSize& size) {
    return readDeclaredSize(
        [data, bytes](uint64_t offset, uint8_t* out, size_t count) -> size_t {
            if (offset >= bytes) return 0;
            const size_t available = std::min<uint64_t>(count, bytes - offset);
            std::memcpy(out, data + offset, available);
            return available;
        },
        size);
}

HeaderRead readDeclaredSize(std::vector<uint8_t> const& bytes, DeclaredSize& size) {
    return readDeclaredSize(bytes.data(), bytes.size(), size);
}

HeaderRead readDeclaredSize(int fd, DeclaredSize& size) {
    // The readers ask for a few bytes at a time, mostly in order: the file is read a block at a time.
    constexpr uint64_t BLOCK = 65536;
    std::vector<uint8_t> block;
    uint64_t blockStart = std::numeric_limits<uint64_t>::max();
    return readDeclaredSize(
        [&](uint64_t offset, uint8_t* out, size_t count) -> size_t {
            size_t copied = 0;
            while (copied < count) {
                const uint64_t at = offset + copied;
                if (at < blockStart || at >= blockStart + block.size()) {
                    if (at > uint64_t(std::numeric_limits<off_t>::max()) - BLOCK) break;
                    blockStart = at - at % BLOCK;
                    block.resize(BLOCK);
                    const ssize_t got = ::pread(fd, block.data(), BLOCK, static_cast<off_t>(blockStart));
                    block.resize(got > 0 ? static_cast<size_t>(got) : 0);
                    if (at >= blockStart + block.size()) break;
                }
                const size_t n = std::min<uint64_t>(count - copied, blockStart + block.size() - at);
                std::memcpy(out + copied, block.data() + (at - blockStart), n);
                copied += n;
            }
            return copied;
        },
        size);
}

bool radiancePixelsReadable(uint8_t const* data, size_t bytes, uint64_t width, uint64_t height) {
    const ByteReader read = [data, bytes](uint64_t offset, uint8_t* out, size_t count) -> size_t {
        if (offset >= bytes) return 0;
        const size_t available = std::min<uint64_t>(count, bytes - offset);
        std::memcpy(out, data + offset, available);
        return available;
    };
    uint64_t rows = 0, columns = 0, scanlines = 0;
    if (!radianceHeader(Header(read), columns, rows, scanlines) || rows != height || columns != width) return false;
    size_t at = size_t(scanlines);
    // The pixels: flat, 4 bytes each, where the width is outside 8 to 32767 or a scanline does not begin as a
    // run-length coded one; otherwise each scanline's four channels in runs and literal spans, none crossing the
    // end of its channel.
    const auto flat = [&](uint64_t pixels) { return pixels <= (bytes - at) / 4; };
    if (width < 8 || width > 0x7FFF) return flat(times(width, height));
    for (uint64_t row = 0; row < height; row++) {
        if (bytes - at < 4) return false;
        uint8_t const* start = data + at;
        if (start[0] != 2 || start[1] != 2 || (start[2] & 0x80) != 0) {
            at += 4;
            return flat(times(width, height - row) - 1);
        }
        if ((uint64_t{start[2]} << 8 | start[3]) != width) return false;
        at += 4;
        for (int channel = 0; channel < 4; channel++) {
            for (uint64_t filled = 0; filled < width;) {
                if (bytes - at < 2) return false;
                const uint8_t code = data[at];
                at += 2;
                const uint64_t count = code > 128 ? code - 128u : code;
                if (count == 0 || count > width - filled) return false;
                if (code <= 128) {
                    if (bytes - at < count - 1) return false;
                    at += count - 1;
                }
                filled += count;
            }
        }
    }
    return true;
}

std::string decodingProblem(HeaderRead read, DeclaredSize const& size, uint64_t maxPixels, uint64_t budgetBytes) {
    if (read == HeaderRead::NOT_AN_IMAGE) return {};
    if (read == HeaderRead::UNSIZED)
        return "The size of the " + size.format + " image cannot be read from its header: it is not decoded";
    const std::string picture = std::to_string(size.width) + " x " + std::to_string(size.height);
    // Compared by division: the product of two 32-bit sides may not fit.
    if (size.width > 0 && size.height > maxPixels / size.width) {
        return "The image is " + picture + " pixels, more than the " + std::to_string(maxPixels) +
               " pixels a decoded image may have";
    }
    if (size.width > MAX_DECODED_SIDE || size.height > MAX_DECODED_SIDE) {
        return "The image is " + picture + " pixels, more than the " + std::to_string(MAX_DECODED_SIDE) +
               " pixels a side of a decoded image may have";
    }
    const uint64_t pixels = size.width * size.height;
    const std::string image = "The " + size.format + " image of " + picture + " pixels";
    // A tile larger than the picture holds nothing but its own padding; small pictures may still come in the
    // customary tiles.
    constexpr uint64_t SMALLEST_BLOCK_LIMIT = uint64_t{1} << 24;
    if (size.blockPixels > std::max(pixels, SMALLEST_BLOCK_LIMIT)) {
        return image + " is stored in blocks of " + std::to_string(size.blockPixels) +
               " pixels, more than the picture needs";
    }
    if (size.scanBlocks > MAX_SCAN_BLOCKS) {
        return image + " has scans that pass over " + std::to_string(size.scanBlocks) + " blocks, more than the " +
               std::to_string(MAX_SCAN_BLOCKS) + " a decoding may take";
    }
    if (size.tiles > MAX_TILES || size.tileComponents > MAX_TILE_COMPONENTS) {
        return image + " has " + std::to_string(size.tiles) + " tiles and " + std::to_string(size.tileComponents) +
               " tile components, more than the " + std::to_string(MAX_TILES) + " and " +
               std::to_string(MAX_TILE_COMPONENTS) + " a decoding may take";
    }
    constexpr uint64_t RGB_BYTES = 3;
    const uint64_t needed = plus(pixels * RGB_BYTES, size.workingBytes);
    if (needed > budgetBytes) {
        return "Decoding the " + size.format + " image of " + picture + " pixels would take " + std::to_string(needed) +
               " bytes, more than the " + std::to_string(budgetBytes) + " a decoding may take";
    }
    return {};
}

}  // namespace Util
}  // namespace Qelvaris
