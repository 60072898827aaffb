#include "util/image_header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

using namespace Qelvaris;

namespace {

std::vector<uint8_t> encoded(std::string const& extension, int width, int height) {
    const cv::Mat picture(height, width, CV_8UC3, cv::Scalar(10, 120, 230));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes)) << extension;
    return bytes;
}

}  // namespace

// The sizes the image library's own encoders write, read back from the header alone.
TEST(ImageHeaderTest, SizesOfEncodedFiles) {
    for (std::string extension : {".png", ".jpg", ".bmp", ".tiff", ".webp"}) {
        for (cv::Size size : {cv::Size(37, 23), cv::Size(1, 300), cv::Size(4000, 3)}) {
            std::vector<uint8_t> bytes = encoded(extension, size.width, size.height);
            Util::DeclaredSize declared;
            ASSERT_TRUE(Util::readDeclaredSize(bytes, declared)) << extension << " " << size;
            EXPECT_EQ(declared.width, uint64_t(size.width)) << extension;
            EXPECT_EQ(declared.height, uint64_t(size.height)) << extension;
            // cut inside the header: no size, never a wrong one
            bytes.resize(std::min<size_t>(bytes.size(), 12));
            EXPECT_FALSE(Util::readDeclaredSize(bytes, declared)) << extension;
        }
    }
}

TEST(ImageHeaderTest, JpegFrameAfterLargeSegmentsAndUnknownFormats) {
    // APP segments (as EXIF data would be) before the frame header are skipped
    std::vector<uint8_t> jpeg = encoded(".jpg", 640, 480);
    std::vector<uint8_t> app = {0xFF, 0xE1, 0xFF, 0xFF};
    app.resize(2 + 0xFFFF, 0x00);
    jpeg.insert(jpeg.begin() + 2, app.begin(), app.end());
    Util::DeclaredSize declared;
    ASSERT_TRUE(Util::readDeclaredSize(jpeg, declared));
    EXPECT_EQ(declared.width, 640u);
    EXPECT_EQ(declared.height, 480u);

    const std::vector<std::string> unknown = {"", "GIF89a....", "P6\n640 480\n255\n",
                                              std::string("MM\0*\0\0\0\x08\0\0", 10)};
    for (std::string const& text : unknown) {
        EXPECT_FALSE(Util::readDeclaredSize(std::vector<uint8_t>(text.begin(), text.end()), declared)) << text;
    }
}
