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
            ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED) << extension << " " << size;
            EXPECT_EQ(declared.width, uint64_t(size.width)) << extension;
            EXPECT_EQ(declared.height, uint64_t(size.height)) << extension;
            // cut inside the header: no size, never a wrong one, and a file not to decode
            bytes.resize(std::min<size_t>(bytes.size(), 12));
            EXPECT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::UNSIZED) << extension;
            EXPECT_NE(Util::decodingProblem(Util::HeaderRead::UNSIZED, declared, 1000), "") << extension;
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
    ASSERT_EQ(Util::readDeclaredSize(jpeg, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.width, 640u);
    EXPECT_EQ(declared.height, 480u);

    // formats no decoder takes are left to the decoder, which refuses them
    for (std::string text : {"", "GIF89a....", "\x89PNF"}) {
        EXPECT_EQ(Util::readDeclaredSize(std::vector<uint8_t>(text.begin(), text.end()), declared),
                  Util::HeaderRead::NOT_AN_IMAGE)
            << text;
    }
}

// The text and raster formats the decoders take besides the common ones, as the image library writes them.
TEST(ImageHeaderTest, SizesOfOtherFormats) {
    for (std::string extension : {".ppm", ".pgm", ".pbm", ".pam", ".pfm", ".ras", ".hdr", ".jp2"}) {
        const bool grey = extension == ".pgm" || extension == ".pbm";
        cv::Mat picture(93, 137, grey ? CV_8UC1 : CV_8UC3, cv::Scalar(10, 120, 230));
        if (extension == ".pfm" || extension == ".hdr") picture.convertTo(picture, CV_32FC3, 1.0 / 255);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(extension, picture, bytes)) << extension;
        Util::DeclaredSize declared;
        ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED) << extension;
        EXPECT_EQ(declared.width, 137u) << extension;
        EXPECT_EQ(declared.height, 93u) << extension;
    }
}
