#include "sdk/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/qv_sdk.h"
#include "util/image_header.h"

namespace Qelvaris {

namespace {

template <typename Source, typename Decode>
DecodeResult decode(Source const& source, cv::Mat& bgr, spdlog::logger& logger, Decode&& decodeSource) {
    bgr.release();
    Util::DeclaredSize size;
    const Util::HeaderRead read = Util::readDeclaredSize(source, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    std::string problem = Util::decodingProblem(read, size, SDK::MAX_DECODED_PIXELS, SDK::DECODE_BUDGET_BYTES);
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    bgr = decodeSource();
    if (bgr.empty()) return DecodeResult::UNDECODABLE;
    // A decoder may hand over fewer channels than asked for (a grey PFM comes as one).
    if (bgr.channels() == 1) cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
    if (bgr.channels() == 4) cv::cvtColor(bgr, bgr, cv::COLOR_BGRA2BGR);
    // The header and the decoder could still disagree; the picture itself is held to the limits too.
    Util::DeclaredSize decoded;
    decoded.width = uint64_t(bgr.cols);
    decoded.height = uint64_t(bgr.rows);
    problem =
        Util::decodingProblem(Util::HeaderRead::SIZED, decoded, SDK::MAX_DECODED_PIXELS, SDK::DECODE_BUDGET_BYTES);
    if (!problem.empty()) {
        bgr.release();
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    return DecodeResult::DECODED;
}

}  // namespace

DecodeResult decodeImageFile(std::string const& path, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    // Not blocking on a FIFO; anything but a regular file is no image file.
    struct OpenFile {
        int fd;
        ~OpenFile() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return DecodeResult::UNDECODABLE;
    return decodeImageFile(file.fd, bgr, logger);
}

DecodeResult decodeImageFile(int fd, cv::Mat& bgr, spdlog::logger& logger) {
    // The decoders open files by name: this name opens the very file open as `fd`, not whatever its path names
    // now. (Decoding the bytes from memory instead would fail on some files, such as tiled TIFF with partial
    // tiles at the edges.)
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return decode(fd, bgr, logger, [&self] { return cv::imread(self, cv::IMREAD_COLOR); });
}

DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger) {
    return decode(bytes, bgr, logger, [&bytes] { return cv::imdecode(bytes, cv::IMREAD_COLOR); });
}

}  // namespace Qelvaris
