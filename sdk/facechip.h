// An aligned face crop of packed 8-bit RGB pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Qelvaris {

// A chip always owns its buffer; it is shared by pointer and never copied. As with Image, the buffer itself is
// shared: `share()` keeps the current pixels alive and `allocate` installs a new buffer rather than freeing the
// one in use.
class Facechip {
  public:
    Facechip() = default;
    ~Facechip() = default;
    Facechip(const Facechip&) = delete;
    Facechip& operator=(const Facechip&) = delete;

    uint32_t getWidth() const { return width; }
    uint32_t getHeight() const { return height; }
    uint8_t* getData() const { return data; }

    // Writes the chip in the format named by the extension of `path`; throws runtime_error when it cannot.
    void saveImage(std::string const& path) const;

    // Replaces the pixels by a new, uninitialised packed buffer of width x height x 3 bytes.
    void allocate(uint32_t width, uint32_t height);
    // A new chip of the same size over the same pixel buffer, which it keeps alive.
    std::shared_ptr<Facechip> share() const;

    uint32_t width = 0;
    uint32_t height = 0;
    bool isGpuImage = false;
    uint8_t* data = nullptr;  // packed rows, pixels R, G, B

  private:
    std::shared_ptr<uint8_t[]> buffer;  // owner of `data`
};

}  // namespace Qelvaris
