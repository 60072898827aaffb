// The SDK facade: everything a caller does goes through one SDK object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/qv_types.h"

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

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Qelvaris
