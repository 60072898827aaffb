// The SDK facade: everything a caller does goes through one SDK object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/qv_types.h"

namespace spdlog {
class logger;
}

namespace Qelvaris {

class Image;

class SDK {
public:
    class Impl;

    // Start-up with the default options.
    SDK();
    // Start-up with the caller's options; the SDK works on its own copy of them.
    explicit SDK(ConfigurationOptions const& options);
    ~SDK();
    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    static std::string getVersion() { return SDK_VERSION; }

    // Copies the caller's pixels (layout `colorCode`, rows `stride` bytes apart, 0 = packed) into a new
    // packed RGB image that replaces `image`. Image-library failures give FILE_READ_FAIL.
    ErrorCode preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode,
                              std::shared_ptr<Image>& image, int stride);
    // Decodes an image file (format recognised from its content) into a new image that replaces `image`:
    // FILE_READ_FAIL when the file cannot be read or decoded.
    ErrorCode preprocessImage(std::string const& path, std::shared_ptr<Image>& image);
    // The same for the bytes of an image file held in memory: FAILED when they are empty or cannot be decoded.
    ErrorCode preprocessImage(std::vector<uint8_t> const& encoded, std::shared_ptr<Image>& image);

    // The logger of this SDK.
    std::shared_ptr<spdlog::logger> const& getLogger() const;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Qelvaris
