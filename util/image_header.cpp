#include "util/image_header.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Qelvaris {
namespace Util {

namespace {

// A window of the file: fixed-width integers at absolute offsets, in either byte order.
class Header {
  public:
    explicit Header(ByteReader const& read) : read(read) {}

    bool bytes(uint64_t offset, uint8_t* out, size_t count) const { return read(offset, out, count) == count; }
    // The bytes of a literal, without its closing NUL (a literal may hold NULs of its own).
    template <size_t N>
    bool matches(uint64_t offset, const char (&text)[N]) const {
        uint8_t found[N] = {};
        return bytes(offset, found, N - 1) && std::memcmp(found, text, N - 1) == 0;
    }
    bool unsignedAt(uint64_t offset, size_t width, bool bigEndian, uint64_t& value) const {
        uint8_t raw[4] = {};
        if (width > sizeof raw || !bytes(offset, raw, width)) return false;
        value = 0;
        for (size_t i = 0; i < width; i++) value |= uint64_t{raw[bigEndian ? width - 1 - i : i]} << (8 * i);
        return true;
    }

  private:
    ByteReader const& read;
};

bool pngSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "\x89PNG\r\n\x1a\n") || !h.matches(12, "IHDR")) return false;
    return h.unsignedAt(16, 4, true, size.width) && h.unsignedAt(20, 4, true, size.height);
}

// Walks the marker segments up to the first frame header (SOF0 to SOF15 but DHT, JPG and DAC).
bool jpegSize(Header const& h, DeclaredSize& size) {
    uint8_t marker[2];
    if (!h.bytes(0, marker, 2) || marker[0] != 0xFF || marker[1] != 0xD8) return false;
    uint64_t offset = 2;
    for (int segments = 0; segments < 4096; segments++) {
        uint8_t byte = 0;
        if (!h.bytes(offset, &byte, 1) || byte != 0xFF) return false;
        while (byte == 0xFF) {  // fill bytes before the marker code
            if (!h.bytes(++offset, &byte, 1)) return false;
        }
        offset++;
        if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD8)) continue;  // markers without a length
        if (byte == 0xD9 || byte == 0xDA) return false;                // end of image or scan before any frame
        uint64_t length = 0;
        if (!h.unsignedAt(offset, 2, true, length) || length < 2) return false;
        if (byte >= 0xC0 && byte <= 0xCF && byte != 0xC4 && byte != 0xC8 && byte != 0xCC) {
            // A height of 0 is given later by a DNL segment: unknown here.
            return h.unsignedAt(offset + 3, 2, true, size.height) && h.unsignedAt(offset + 5, 2, true, size.width) &&
                   size.height > 0;
        }
        offset += length;
    }
    return false;
}

bool bmpSize(Header const& h, DeclaredSize& size) {
    uint64_t headerSize = 0;
    if (!h.matches(0, "BM") || !h.unsignedAt(14, 4, false, headerSize)) return false;
    if (headerSize == 12) return h.unsignedAt(18, 2, false, size.width) && h.unsignedAt(20, 2, false, size.height);
    uint64_t width = 0, height = 0;
    if (headerSize < 40 || !h.unsignedAt(18, 4, false, width) || !h.unsignedAt(22, 4, false, height)) return false;
    // Both are signed; a negative height stands for rows stored top down.
    const auto magnitude = [](uint64_t value) {
        const auto signedValue = static_cast<int32_t>(static_cast<uint32_t>(value));
        return static_cast<uint64_t>(signedValue < 0 ? -int64_t{signedValue} : int64_t{signedValue});
    };
    size.width = magnitude(width);
    size.height = magnitude(height);
    return true;
}

// The first image directory's ImageWidth and ImageLength (classic TIFF; BigTIFF is left to the decoder).
bool tiffSize(Header const& h, DeclaredSize& size) {
    bool big;
    if (h.matches(0, "II*")) {
        big = false;
    } else if (h.matches(0, "MM\x00*")) {
        big = true;
    } else {
        return false;
    }
    uint64_t directory = 0, entries = 0;
    if (!h.unsignedAt(4, 4, big, directory) || !h.unsignedAt(directory, 2, big, entries)) return false;
    bool haveWidth = false, haveHeight = false;
    for (uint64_t i = 0; i < entries && !(haveWidth && haveHeight); i++) {
        const uint64_t entry = directory + 2 + 12 * i;
        uint64_t tag = 0, type = 0;
        if (!h.unsignedAt(entry, 2, big, tag) || !h.unsignedAt(entry + 2, 2, big, type)) return false;
        if (tag != 256 && tag != 257) continue;
        uint64_t value = 0;
        if (type == 3) {  // SHORT, left-justified in the value field
            if (!h.unsignedAt(entry + 8, 2, big, value)) return false;
        } else if (type == 4) {  // LONG
            if (!h.unsignedAt(entry + 8, 4, big, value)) return false;
        } else {
            return false;
        }
        (tag == 256 ? size.width : size.height) = value;
        (tag == 256 ? haveWidth : haveHeight) = true;
    }
    return haveWidth && haveHeight;
}

bool webpSize(Header const& h, DeclaredSize& size) {
    if (!h.matches(0, "RIFF") || !h.matches(8, "WEBP")) return false;
    uint64_t a = 0, b = 0;
    if (h.matches(12, "VP8X")) {  // extended: canvas size minus one, 24 bits each
        if (!h.unsignedAt(24, 3, false, a) || !h.unsignedAt(27, 3, false, b)) return false;
        size = {a + 1, b + 1};
        return true;
    }
    if (h.matches(12, "VP8L")) {  // lossless: signature byte, then 14 bits each of size minus one
        uint64_t bits = 0;
        if (!h.matches(20, "\x2f") || !h.unsignedAt(21, 4, false, bits)) return false;
        size = {(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
        return true;
    }
    if (h.matches(12, "VP8 ")) {  // lossy: key frame start code, then 14-bit sizes
        if (!h.matches(23, "\x9d\x01\x2a") || !h.unsignedAt(26, 2, false, a) || !h.unsignedAt(28, 2, false, b))
            return false;
        size = {a & 0x3FFF, b & 0x3FFF};
        return true;
    }
    return false;
}

}  // namespace

bool readDeclaredSize(ByteReader const& read, DeclaredSize& size) {
    const Header header(read);
    size = {};
    return pngSize(header, size) || jpegSize(header, size) || bmpSize(header, size) || tiffSize(header, size) ||
           webpSize(header, size);
}

bool readDeclaredSize(std::vector<uint8_t> const& bytes, DeclaredSize& size) {
    return readDeclaredSize(
        [&bytes](uint64_t offset, uint8_t* out, size_t count) -> size_t {
            if (offset >= bytes.size()) return 0;
            const size_t available = std::min<uint64_t>(count, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, available);
            return available;
        },
        size);
}

bool readDeclaredSize(std::string const& path, DeclaredSize& size) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    return readDeclaredSize(
        [&file](uint64_t offset, uint8_t* out, size_t count) -> size_t {
            file.clear();
            file.seekg(static_cast<std::streamoff>(offset));
            file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
            return static_cast<size_t>(file.gcount());
        },
        size);
}

}  // namespace Util
}  // namespace Qelvaris
