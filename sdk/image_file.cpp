#include "sdk/image_file.h"

#include <opencv2/imgcodecs.hpp>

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
    std::string problem = Util::decodingProblem(read, size, SDK::MAX_DECODED_PIXELS);
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    bgr = decodeSource();
    if (bgr.empty()) return DecodeResult::UNDECODABLE;
    // The header and the decoder could still disagree; the picture itself is held to the limit too.
    problem = Util::decodingProblem(Util::HeaderRead::SIZED, {"", uint64_t(bgr.cols), uint64_t(bgr.rows), 0, 0},
                                    SDK::MAX_DECODED_PIXELS);
    if (!problem.empty()) {
        bgr.release();
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    return DecodeResult::DECODED;
}

}  // namespace

DecodeResult decodeImageFile(std::string const& path, cv::Mat& bgr, spdlog::logger& logger) {
    return decode(path, bgr, logger, [&path] { return cv::imread(path, cv::IMREAD_COLOR); });
}

DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger) {
    return decode(bytes, bgr, logger, [&bytes] { return cv::imdecode(bytes, cv::IMREAD_COLOR); });
}

}  // namespace Qelvaris
