#include "util/image_header.h"

#include <cstring>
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
            EXPECT_NE(Util::decodingProblem(Util::HeaderRead::UNSIZED, declared, 1000, 1000), "") << extension;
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

namespace {

std::vector<uint8_t> segment(uint8_t code, std::vector<uint8_t> body) {
    const std::size_t length = body.size() + 2;
    body.insert(body.begin(), {0xFF, code, uint8_t(length >> 8), uint8_t(length)});
    return body;
}

// A 4096 x 4096 JPEG frame of three components, the first sampled 2 x 2, then the given scans, each a scan header
// of the given components followed by entropy-coded bytes that hold stuffed zeros and restart markers.
std::vector<uint8_t> jpegOfScans(uint8_t frameCode, std::vector<std::vector<uint8_t>> const& scans) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    auto append = [&out](std::vector<uint8_t> const& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    append(segment(frameCode, {8, 0x10, 0x00, 0x10, 0x00, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0}));
    for (auto const& components : scans) {
        std::vector<uint8_t> header = {uint8_t(components.size())};
        for (uint8_t id : components) header.insert(header.end(), {id, 0});
        header.insert(header.end(), {0, 63, 0});
        append(segment(0xDA, header));
        append({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0x00});
    }
    append({0xFF, 0xD9});
    return out;
}

}  // namespace

// What a JPEG decoding holds and does, from the markers of every scan: one scan of every component is decoded a
// few rows at a time; a progressive frame, or a first scan without every component, keeps all coefficients (128
// bytes a block of 8 x 8) and passes over the blocks of each scan's components.
TEST(ImageHeaderTest, JpegScansAndCoefficients) {
    constexpr uint64_t LUMA = 512 * 512, CHROMA = 256 * 256, ALL = LUMA + 2 * CHROMA;
    struct Case {
        const char* name;
        uint8_t frame;
        std::vector<std::vector<uint8_t>> scans;
        uint64_t workingBytes, scanBlocks;
    } const cases[] = {
        {"baseline", 0xC0, {{1, 2, 3}}, 0, 0},
        {"progressive", 0xC2, {{1, 2, 3}, {1}, {2}, {3}, {1}}, ALL * 128, 2 * ALL + LUMA},
        {"sequential, a scan per component", 0xC1, {{1}, {2, 3}}, ALL * 128, ALL},
        {"arithmetic progressive", 0xCA, {{1, 2, 3}}, ALL * 128, ALL},
        {"a scan of an unknown component", 0xC2, {{1, 9}}, ALL * 128, LUMA},
    };
    for (Case const& c : cases) {
        Util::DeclaredSize declared;
        ASSERT_EQ(Util::readDeclaredSize(jpegOfScans(c.frame, c.scans), declared), Util::HeaderRead::SIZED) << c.name;
        EXPECT_EQ(declared.width, 4096u) << c.name;
        EXPECT_EQ(declared.workingBytes, c.workingBytes) << c.name;
        EXPECT_EQ(declared.scanBlocks, c.scanBlocks) << c.name;
    }
    // the scans after the end of the image, or after a second frame, are not decoded
    std::vector<uint8_t> bytes = jpegOfScans(0xC2, {{1}});
    const std::vector<uint8_t> more = jpegOfScans(0xC2, {{1}, {1}, {1}});
    bytes.insert(bytes.end(), more.begin() + 2, more.end());
    Util::DeclaredSize declared;
    ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.scanBlocks, LUMA);
    bytes.erase(bytes.begin() + (bytes.size() - more.size() + 2) - 2, bytes.begin() + (bytes.size() - more.size() + 2));
    ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.scanBlocks, LUMA);

    // as many scans as the bound takes, and one more
    const std::vector<std::vector<uint8_t>> within(Util::MAX_SCAN_BLOCKS / ALL, {1, 2, 3});
    for (size_t extra : {0, 1}) {
        auto scans = within;
        scans.resize(scans.size() + extra, {1, 2, 3});
        ASSERT_EQ(Util::readDeclaredSize(jpegOfScans(0xC2, scans), declared), Util::HeaderRead::SIZED);
        EXPECT_EQ(Util::decodingProblem(Util::HeaderRead::SIZED, declared, 250'000'000, 1'000'000'000).empty(),
                  extra == 0);
    }
}

// The decoders are tried in the image library's order: "DICM" at byte 128 makes a DICOM file only of bytes that no
// decoder tried before takes.
TEST(ImageHeaderTest, DicomOnlyAfterTheFormatsTriedBeforeIt) {
    for (std::string extension : {".tiff", ".png", ".bmp", ".ppm", ".jpg", ".jp2"}) {
        std::vector<uint8_t> bytes = encoded(extension, 64, 48);
        bytes.resize(std::max<size_t>(bytes.size(), 132));
        std::memcpy(bytes.data() + 128, "DICM", 4);
        Util::DeclaredSize declared;
        const Util::HeaderRead read = Util::readDeclaredSize(bytes, declared);
        if (extension == ".jp2") {
            EXPECT_EQ(read, Util::HeaderRead::UNSIZED);
            EXPECT_EQ(declared.format, "DICOM");
        } else {
            EXPECT_EQ(read, Util::HeaderRead::SIZED) << extension;
            EXPECT_EQ(declared.width, 64u) << extension;
        }
    }
}
