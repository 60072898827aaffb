// Image files decoded within the SDK's pixel limit, for images and face chips alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

namespace Qelvaris {

enum class DecodeResult {
    DECODED,      // `bgr` holds the picture
    REFUSED,      // not decoded, and said why in a log line: the header gave no size or too large a one, the file
                  // is cut short, its decoder failed, or no file descriptor was free for it
    UNDECODABLE,  // no decoder takes the bytes, or the path names no regular file that can be opened: nothing logged
};

// Reads the file's header, then decodes it as 8-bit B, G, R pixels, only when the header shows a picture within
// SDK::MAX_DECODED_PIXELS and a decoding within SDK::DECODE_BUDGET_BYTES; the decoded picture is held to the same
// limits. A file that no decoder takes is not handed to one. The file is opened once and copied into a sealed
// memory file (or a buffer), the copy counting in the budget; its header is read again and only the copy is
// decoded: a file put in place of the path is not read, and the bytes decoded are those whose header passed (a file
// rewritten in place while it is copied may mix old and new pixels). Formats the image library reads only by name
// are read by the name of the copy, never through a temporary file; a decoding that fails, for whatever reason
// (memory running out included), leaves nothing open. A path's own descriptor is closed once the file is copied.
// Log lines name the file by its path. Image-library errors are thrown as cv::Exception.
DecodeResult decodeImageFile(std::string const& path, cv::Mat& bgr, spdlog::logger& logger);
// The same for a file already open as `fd` (read from its start, not closed), named `name` in log lines.
DecodeResult decodeImageFile(int fd, cv::Mat& bgr, spdlog::logger& logger, std::string const& name);
// The same for the bytes of an image file (copied into a sealed memory file for the formats read by name).
DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger);
// The same for `length` bytes at `data`, read in place (they must stay unchanged for the length of the call). Bytes
// that change all the same give a refusal or a picture within the limits: a JPEG is decoded in place, its decoder
// held to the size whose header passed; any other format is copied first, and only the copy, its header read
// again, is decoded.
DecodeResult decodeImageBytes(uint8_t const* data, size_t length, cv::Mat& bgr, spdlog::logger& logger);

// For tests: when set, called by decodeImageBytes once the header of the bytes has passed, before they are copied
// or decoded (where a caller's thread could change them).
extern void (*afterBytesChecked)(uint8_t const* data, size_t length);

}  // namespace Qelvaris
