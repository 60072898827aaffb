// An owned picture of packed 8-bit RGB pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/qv_types.h"

namespace Qelvaris {

// Every image the system creates is packed (stride 0), owns its buffer and lives in host memory.
// Images are shared by pointer and never copied. The pixel buffer itself is shared: `share()` hands out an image
// that keeps the current buffer alive, and `resize`, `rotate` and `assign` install a new buffer instead of
// writing over or freeing the one in use, so an operation that works on a share is never left reading freed
// memory when the caller changes the image meanwhile.
class Image {
  public:
    Image() = default;
    ~Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    uint32_t getWidth() const { return width; }
    uint32_t getHeight() const { return height; }
    uint32_t getStride() const { return stride; }
    uint8_t* getData() const { return data; }
    // True once the image holds a picture (a new or refused image holds none).
    bool hasPixels() const { return data != nullptr && width > 0 && height > 0; }

    // Writes the picture in the format named by the extension of `path`; throws runtime_error when it cannot.
    void saveImage(std::string const& path) const;
    // Turns the picture in place; width and height swap for the quarter turns.
    void rotate(RotateFlags flags);
    // Letterbox into exactly width x height: the aspect ratio is kept, grey padding at the bottom or right.
    // Throws runtime_error for a side under 2 or more than SDK::MAX_DECODED_PIXELS pixels.
    void resize(unsigned width, unsigned height);

    // Takes `pixels` (packed RGB, width x height x 3 bytes) in place of the current buffer.
    void assign(std::unique_ptr<uint8_t[]> pixels, uint32_t width, uint32_t height);
    // A new image of the same size and layout over the same pixel buffer, which it keeps alive. Drawing into
    // either writes the pixels both see, until one of them gets a new buffer.
    std::shared_ptr<Image> share() const;

    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t channels = 0;
    uint32_t stride = 0;  // bytes per row of `data`; 0 means packed rows of width x channels
    bool isGpuImage = false;
    bool ownsData = true;
    uint8_t* data = nullptr;  // rows top to bottom, pixels R, G, B

  private:
    std::shared_ptr<uint8_t[]> buffer;  // owner of `data` when `ownsData` is set
};

// The operations' test for an image argument: present and holding a picture.
inline bool hasPixels(std::shared_ptr<Image> const& image) { return image && image->hasPixels(); }

}  // namespace Qelvaris
