/*
 * Tests SDK::preprocessImage on raw pixel buffers and on an encoded file buffer. truthPicture
 * makes a known RGB image. encode packs it in one ColorCode layout, together with the RGB image
 * the SDK must return, and withStride spreads the packed rows over a wider stride padded with
 * junk. The cases check four things: every layout and stride gives a packed, owned three-channel
 * image matching the truth; refused inputs return their error code and log line and hand back a
 * new empty image; Impl leaves an existing Image alone when it refuses; and oversized headers are
 * refused.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "sdk/image.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "tests/common/settings.h"
#include "tests/sdk/sdk_test_support.h"
#include "util/opencv_util.h"

using namespace Qelvaris;
using qvtest::captureOutput;
using qvtest::CleanEnvironment;
using qvtest::contains;
using qvtest::liteOptions;

namespace {

// The picture every layout encodes: 2 x 2 blocks of one colour each, so 4:2:0 chroma sampling loses nothing.
cv::Mat truthPicture(int width, int height) {
    // Colours step every 2 pixels, so each 2 x 2 block is uniform. Example: pixel x=3, y=1 lies in
    // block (1, 0) and gets (70, 200, 110).
    cv::Mat rgb(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(40 + 30 * (x / 2), 200 - 40 * (y / 2), 90 + 20 * ((x / 2 + y / 2) % 3));
    return rgb;
}

struct Encoded {
    cv::Mat pixels;    // the caller's packed buffer as a matrix (rows x row bytes)
    cv::Mat expected;  // the RGB image the preparation must give
};

Encoded encode(ColorCode code, cv::Mat const& rgb) {
    cv::Mat pixels;
    // expected stays the input for every layout except gray. That layout keeps only the green
    // channel, and the SDK must return it copied into all three channels.
    cv::Mat expected = rgb;
    switch (code) {
        case ColorCode::bgr:
            cv::cvtColor(rgb, pixels, cv::COLOR_RGB2BGR);
            break;
        case ColorCode::rgb:
            pixels = rgb.clone();
            break;
        case ColorCode::bgra:
            cv::cvtColor(rgb, pixels, cv::COLOR_RGB2BGRA);
            break;
        case ColorCode::rgba:
            cv::cvtColor(rgb, pixels, cv::COLOR_RGB2RGBA);
            break;
        case ColorCode::gray:
            cv::extractChannel(rgb, pixels, 1);
            cv::cvtColor(pixels, expected, cv::COLOR_GRAY2RGB);
            break;
        case ColorCode::yuv_i420:
            // OpenCV's I420 result is one single-channel matrix of height * 3 / 2 rows: the Y
            // plane, then the U plane, then the V plane, each chroma plane a quarter of the luma
            // size.
            cv::cvtColor(rgb, pixels, cv::COLOR_RGB2YUV_I420);
            break;
        case ColorCode::yuv_nv12: {
            // NV12 = the Y plane, then the U and V samples of I420 interleaved.
            cv::Mat i420;
            cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
            // Cloned so that the Y plane is already in place and only the chroma bytes are
            // rewritten, with i420 kept unchanged as the source.
            pixels = i420.clone();
            // For 6 x 4, luma is 24 bytes and quarter is 6. Byte 24 + 2i takes U sample i, and
            // byte 25 + 2i takes V sample i, read from 6 bytes past the U plane's start.
            const size_t luma = size_t(rgb.cols) * rgb.rows;
            const size_t quarter = luma / 4;
            for (size_t i = 0; i < quarter; ++i) {
                pixels.data[luma + 2 * i] = i420.data[luma + i];
                pixels.data[luma + 2 * i + 1] = i420.data[luma + quarter + i];
            }
            break;
        }
    }
    // reshape(1, rows) gives one byte per column, so cols becomes the row length in bytes. For
    // example, 6 x 4 bgra gives 4 rows of 24 bytes.
    return {pixels.reshape(1, pixels.rows), expected};
}

// The same rows, `stride` bytes apart; the spare bytes hold junk that must never show.
std::vector<uint8_t> withStride(cv::Mat const& packed, int stride) {
    // Rows start stride bytes apart. Each row copies packed.cols bytes, and the gap up to the next
    // row keeps 0xEE. The tests pass only strides of at least one row.
    std::vector<uint8_t> buffer(size_t(stride) * packed.rows, 0xEE);
    for (int r = 0; r < packed.rows; ++r) std::memcpy(&buffer[size_t(r) * stride], packed.ptr(r), packed.cols);
    return buffer;
}

const char* layoutName(ColorCode code) {
    // Indexed by the enum's integer value, so the entries must follow ColorCode's values 0 to 6 in
    // this order.
    static const char* const NAMES[] = {"bgr", "rgb", "bgra", "rgba", "gray", "yuv_i420", "yuv_nv12"};
    return NAMES[static_cast<int>(code)];
}

class PreprocessTest : public testing::Test {
  protected:
    // Declared first so that the environment is cleared before sdk and impl are built, since
    // members are constructed in declaration order.
    CleanEnvironment environment;
    SDK sdk{liteOptions()};
    // The Impl is used where a test needs to pass a raw Image pointer rather than the facade's
    // shared_ptr.
    SDK::Impl impl{nullptr, liteOptions()};
};

}  // namespace

TEST_F(PreprocessTest, EveryLayoutWithAndWithoutStride) {
    const ColorCode layouts[] = {ColorCode::bgr,  ColorCode::rgb,      ColorCode::bgra,    ColorCode::rgba,
                                 ColorCode::gray, ColorCode::yuv_i420, ColorCode::yuv_nv12};
    // Sizes cover even, odd and single-pixel images. The YUV layouts skip 5 x 3 and 1 x 1.
    const cv::Size sizes[] = {{6, 4}, {4, 2}, {5, 3}, {1, 1}};
    for (ColorCode code : layouts) {
        const bool yuv = code == ColorCode::yuv_i420 || code == ColorCode::yuv_nv12;
        for (cv::Size size : sizes) {
            if (yuv && (size.width % 2 || size.height % 2)) continue;  // odd 4:2:0 sizes are refused below
            const Encoded encoded = encode(code, truthPicture(size.width, size.height));
            const int rowBytes = encoded.pixels.cols;
            // Stride 0 means packed rows, and the buffer is then laid out with stride rowBytes, so
            // 0 and rowBytes pass the same bytes. rowBytes + 5 puts five junk bytes after each
            // row.
            for (int stride : {0, rowBytes, rowBytes + 5}) {
                SCOPED_TRACE(std::string(layoutName(code)) + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " stride " + std::to_string(stride));
                std::vector<uint8_t> buffer = withStride(encoded.pixels, stride ? stride : rowBytes);
                std::shared_ptr<Image> image;
                ASSERT_EQ(sdk.preprocessImage(buffer.data(), size.width, size.height, code, image, stride),
                          ErrorCode::NO_ERROR);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->getWidth(), uint32_t(size.width));
                EXPECT_EQ(image->getHeight(), uint32_t(size.height));
                EXPECT_EQ(image->channels, 3u);
                // For every case the result is packed (stride 0), holds its own copy of the
                // pixels, and lives on the CPU.
                EXPECT_EQ(image->getStride(), 0u);
                EXPECT_TRUE(image->ownsData);
                EXPECT_FALSE(image->isGpuImage);
                // YUV holds the colours only to the rounding of its integer conversion.
                EXPECT_LE(cv::norm(Util::toMat(*image), encoded.expected, cv::NORM_INF), yuv ? 3.0 : 0.0);
            }
        }
    }
}

TEST_F(PreprocessTest, KnownPixelValues) {
    // bgr bytes (1, 2, 3) read as RGB (3, 2, 1); gray 200 becomes (200, 200, 200).
    std::vector<uint8_t> bgr(4 * 2 * 3);
    // The comma operator fills each pixel's three bytes in one statement. 4 x 2 pixels of 3 bytes
    // make 24 bytes, and stride 12 is exactly one row.
    for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = 1, bgr[i + 1] = 2, bgr[i + 2] = 3;
    std::shared_ptr<Image> image;
    ASSERT_EQ(sdk.preprocessImage(bgr.data(), 4, 2, ColorCode::bgr, image, 12), ErrorCode::NO_ERROR);
    // Reads the last pixel of the last row, so both the row offset and the byte order are checked.
    EXPECT_EQ(Util::toMat(*image).at<cv::Vec3b>(1, 3), cv::Vec3b(3, 2, 1));
    uint8_t gray = 200;
    ASSERT_EQ(sdk.preprocessImage(&gray, 1, 1, ColorCode::gray, image, 0), ErrorCode::NO_ERROR);
    EXPECT_EQ(Util::toMat(*image).at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));
}

TEST_F(PreprocessTest, RefusedInputsLeaveAnEmptyImage) {
    // 64 x 64 x 4 bytes is more than any case could read, so each case is refused only for the
    // reason it names.
    std::vector<uint8_t> buffer(64 * 64 * 4, 7);
    struct Case {
        const char* name;
        uint8_t* buffer;
        uint16_t width, height;
        ColorCode code;
        int stride;
        ErrorCode expected;
        std::string logLine;  // empty: nothing logged
    };
    // A null buffer, a short stride or a zero side gives FAILED with a log line. A value outside
    // the enum gives UNSUPPORTED_IMAGE_FORMAT with no output. Odd 4:2:0 sizes give FILE_READ_FAIL.
    // For example, 4 bgra pixels need 4 x 4 = 16 bytes, so stride 12 is refused.
    const Case cases[] = {
        {"null buffer", nullptr, 4, 4, ColorCode::bgr, 0, ErrorCode::FAILED,
         "[error] The provided image buffer is a nullptr!\n"},
        {"unknown layout", buffer.data(), 4, 4, static_cast<ColorCode>(7), 0, ErrorCode::UNSUPPORTED_IMAGE_FORMAT, ""},
        {"negative layout", buffer.data(), 4, 4, static_cast<ColorCode>(-1), 0, ErrorCode::UNSUPPORTED_IMAGE_FORMAT,
         ""},
        {"negative stride", buffer.data(), 4, 4, ColorCode::bgr, -12, ErrorCode::FAILED,
         "[error] The provided image stride -12 does not hold a row of 12 bytes\n"},
        {"stride below one bgra row", buffer.data(), 4, 4, ColorCode::bgra, 12, ErrorCode::FAILED,
         "[error] The provided image stride 12 does not hold a row of 16 bytes\n"},
        {"stride below one gray row", buffer.data(), 10, 4, ColorCode::gray, 9, ErrorCode::FAILED,
         "[error] The provided image stride 9 does not hold a row of 10 bytes\n"},
        {"zero width", buffer.data(), 0, 4, ColorCode::rgb, 0, ErrorCode::FAILED,
         "[error] The provided image has no pixels (0 x 4)\n"},
        // 4:2:0 sizes without whole 2 x 2 chroma blocks, with the code of the image library's refusal
        {"odd i420 height", buffer.data(), 6, 5, ColorCode::yuv_i420, 0, ErrorCode::FILE_READ_FAIL,
         "[error] YUV 4:2:0 images need an even width and height, got 6x5\n"},
        {"odd i420 width", buffer.data(), 5, 4, ColorCode::yuv_i420, 0, ErrorCode::FILE_READ_FAIL,
         "[error] YUV 4:2:0 images need an even width and height, got 5x4\n"},
        {"odd nv12 height", buffer.data(), 6, 3, ColorCode::yuv_nv12, 0, ErrorCode::FILE_READ_FAIL,
         "[error] YUV 4:2:0 images need an even width and height, got 6x3\n"},
        {"odd nv12 width", buffer.data(), 7, 4, ColorCode::yuv_nv12, 0, ErrorCode::FILE_READ_FAIL,
         "[error] YUV 4:2:0 images need an even width and height, got 7x4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty pointer goes in, so the checks can see that a refusal replaces it with a new
        // empty Image rather than keeping it or setting it to null.
        auto previous = std::make_shared<Image>();
        std::shared_ptr<Image> image = previous;
        ErrorCode code;
        const std::string output =
            captureOutput([&] { code = sdk.preprocessImage(c.buffer, c.width, c.height, c.code, image, c.stride); });
        EXPECT_EQ(code, c.expected);
        ASSERT_TRUE(image);
        EXPECT_NE(image, previous) << "the caller's pointer receives a new image";
        EXPECT_EQ(image->getWidth(), 0u);
        EXPECT_EQ(image->getHeight(), 0u);
        EXPECT_EQ(image->getData(), nullptr);
        // Cases with no expected line must print nothing at all.
        if (c.logLine.empty())
            EXPECT_EQ(output, "");
        else
            EXPECT_TRUE(contains(output, c.logLine)) << output;
    }
}

TEST_F(PreprocessTest, ImplementationLeavesTheImageUntouchedOnRefusal) {
    std::vector<uint8_t> pixels(6 * 4 * 3, 9);
    // A first successful call gives the caller's Image a 6 x 4 buffer, whose address is kept for
    // the comparison below.
    Image image;
    ASSERT_EQ(impl.preprocessImage(pixels.data(), 6, 4, ColorCode::rgb, &image, 0), ErrorCode::NO_ERROR);
    uint8_t* const buffer = image.getData();

    captureOutput(
        [&] { EXPECT_EQ(impl.preprocessImage(nullptr, 2, 2, ColorCode::rgb, &image, 0), ErrorCode::FAILED); });
    EXPECT_EQ(impl.preprocessImage(pixels.data(), 2, 2, static_cast<ColorCode>(9), &image, 0),
              ErrorCode::UNSUPPORTED_IMAGE_FORMAT);
    captureOutput([&] {
        EXPECT_EQ(impl.preprocessImage(pixels.data(), 6, 3, ColorCode::yuv_i420, &image, 0), ErrorCode::FILE_READ_FAIL);
    });
    // After three refusals of different kinds the buffer address and the size are unchanged, so
    // none of them replaced or resized the image.
    EXPECT_EQ(image.getData(), buffer);
    EXPECT_EQ(image.getWidth(), 6u);
    EXPECT_EQ(image.getHeight(), 4u);
}

// A side longer than the image library decodes (it would throw) is refused from the header already, with the reason.
TEST_F(PreprocessTest, SidesBeyondTheLimitAreRefusedFromTheHeader) {
    // A binary greyscale PGM header with no pixel data after it, so the answer can come only from
    // the declared width and height.
    const std::string header = "P5\n2000000 1\n255\n";
    std::shared_ptr<Image> image;
    ErrorCode code;
    const std::string output =
        captureOutput([&] { code = sdk.preprocessImage(std::vector<uint8_t>(header.begin(), header.end()), image); });
    EXPECT_EQ(code, ErrorCode::FILE_READ_FAIL);
    EXPECT_TRUE(contains(output, "[error] The image is 2000000 x 1 pixels, more than the 65535 pixels a side"))
        << output;
}
