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
    uint64_t width = 0;
    uint64_t height = 0;
};

// Copies up to `count` bytes from `offset` of the file into `out` and returns how many it copied.
using ByteReader = std::function<size_t(uint64_t offset, uint8_t* out, size_t count)>;

// Reads the size from the header of a PNG, JPEG, BMP, TIFF or WebP file. False when the format is none of these
// or its header is cut short or malformed: the decoder then decides for itself.
bool readDeclaredSize(ByteReader const& read, DeclaredSize& size);
bool readDeclaredSize(std::vector<uint8_t> const& bytes, DeclaredSize& size);
bool readDeclaredSize(std::string const& path, DeclaredSize& size);

}  // namespace Util
}  // namespace Qelvaris
