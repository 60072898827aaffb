/*
 * Tests the SDK's Image and Facechip buffers and the image-file decoder against OpenCV. Helpers
 * build three-channel images whose bytes encode their own coordinates. They read pixels back
 * through Util::toMat and compare whole buffers, so rotations, letterbox resizes and saves can be
 * checked pixel by pixel. The rotate and resize refusal tests also check that a throwing call
 * leaves size and bytes untouched. Share tests take a share(), then change or drop the source and
 * confirm the share still reads its first pixels. The decoder test swaps a file under an open
 * descriptor, so decoding by descriptor and by path see different files.
 */
#include "sdk/image.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "sdk/facechip.h"
#include "sdk/image_file.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "util/opencv_util.h"

using namespace Qelvaris;

namespace {

// An image whose pixel (x, y) holds (x, y, x + y) modulo 256, so every position is recognisable.
std::shared_ptr<Image> patternImage(uint32_t width, uint32_t height) {
    // The buffer is tightly packed, three bytes per pixel, row after row; the size_t casts keep
    // width * height * 3 from overflowing 32 bits.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(width) * height * 3]);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 3];
            // The uint8_t casts wrap coordinates of 256 and above, so x = 300 stores 44.
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
        }
    auto image = std::make_shared<Image>();
    // The buffer is moved into the image, which then holds it alone.
    image->assign(std::move(pixels), width, height);
    return image;
}

// Util::toMat wraps the image's own pixels (the tests write through it with setTo), and Mat::at
// takes row then column, so y comes first.
cv::Vec3b pixel(Image const& image, uint32_t x, uint32_t y) { return Util::toMat(image).at<cv::Vec3b>(y, x); }

std::vector<uint8_t> bytes(Image const& image) {
    // Copies exactly width * height * 3 bytes from data, which assumes rows with no padding
    // between them.
    return std::vector<uint8_t>(image.data, image.data + size_t(image.width) * image.height * 3);
}

void expectThrowsMessage(const std::function<void()>& call, const std::string& message) {
    // Only std::runtime_error is caught; any other exception type escapes, and gtest reports it as
    // a failure of the test.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), message);
    }
}

using TempFolder = qvtest::TempDir;

}  // namespace

// A copy would free one buffer twice.
static_assert(!std::is_copy_constructible_v<Image> && !std::is_copy_assignable_v<Image>);
static_assert(!std::is_copy_constructible_v<Facechip> && !std::is_copy_assignable_v<Facechip>);

TEST(ImageTest, DefaultImageIsEmpty) {
    Image image;
    EXPECT_EQ(image.getWidth(), 0u);
    EXPECT_EQ(image.getHeight(), 0u);
    EXPECT_EQ(image.channels, 0u);
    EXPECT_EQ(image.getStride(), 0u);
    EXPECT_FALSE(image.isGpuImage);
    // An empty image still reports ownsData, so the flag alone does not mean a buffer exists.
    EXPECT_TRUE(image.ownsData);
    EXPECT_EQ(image.getData(), nullptr);
}

TEST(ImageTest, RotateClockwiseMovesPixels) {
    auto image = patternImage(5, 3);
    image->rotate(RotateFlags::ROTATE_90_CLOCKWISE);
    // The 5 x 3 source becomes 3 x 5; for instance source (4, 0), holding (4, 0, 4), must land at
    // (2, 4).
    ASSERT_EQ(image->getWidth(), 3u);
    ASSERT_EQ(image->getHeight(), 5u);
    EXPECT_EQ(image->getStride(), 0u);
    // A quarter turn clockwise takes source (x, y) to (height - 1 - y, x).
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(*image, 2 - y, x), cv::Vec3b(x, y, x + y));
}

TEST(ImageTest, RotationsComposeBackToTheOriginal) {
    const auto original = patternImage(7, 4);
    const std::vector<uint8_t> before = bytes(*original);
    for (RotateFlags flags :
         {RotateFlags::ROTATE_90_CLOCKWISE, RotateFlags::ROTATE_90_COUNTERCLOCKWISE, RotateFlags::ROTATE_180}) {
        auto image = patternImage(7, 4);
        // Four turns of any flag add up to one or two full turns, so every byte must return to its
        // place.
        for (int i = 0; i < 4; ++i) image->rotate(flags);
        EXPECT_EQ(image->getWidth(), 7u);
        EXPECT_EQ(image->getHeight(), 4u);
        EXPECT_EQ(bytes(*image), before) << "flags " << static_cast<int>(flags);
    }
    auto image = patternImage(7, 4);
    image->rotate(RotateFlags::ROTATE_180);
    // A half turn sends (6, 3), the far corner of the 7 x 4 image, to (0, 0); its value is (6, 3,
    // 6 + 3).
    EXPECT_EQ(pixel(*image, 0, 0), cv::Vec3b(6, 3, 9));
    image->rotate(RotateFlags::ROTATE_90_COUNTERCLOCKWISE);
    EXPECT_EQ(image->getWidth(), 4u);
    // Counter-clockwise takes (x, y) to (y, width - 1 - x): the 180-turned (0, 0) = source (6, 3) -> (0, 6).
    EXPECT_EQ(pixel(*image, 0, 6), cv::Vec3b(6, 3, 9));
}

TEST(ImageTest, RotateRefusals) {
    Image empty;
    expectThrowsMessage([&] { empty.rotate(RotateFlags::ROTATE_90_CLOCKWISE); },
                        "The image is empty, unable to rotate");
    // ROTATE_0 on an empty image is refused too, so emptiness is checked before the angle is
    // looked at.
    expectThrowsMessage([&] { empty.rotate(RotateFlags::ROTATE_0); }, "The image is empty, unable to rotate");

    auto image = patternImage(4, 2);
    const std::vector<uint8_t> before = bytes(*image);
    image->rotate(RotateFlags::ROTATE_0);
    EXPECT_EQ(bytes(*image), before);
    // Values outside the enum throw invalid_argument rather than runtime_error, and the checks
    // after them show the image was left as it was.
    EXPECT_THROW(image->rotate(static_cast<RotateFlags>(4)), std::invalid_argument);
    EXPECT_THROW(image->rotate(static_cast<RotateFlags>(-1)), std::invalid_argument);
    EXPECT_EQ(image->getWidth(), 4u);
    EXPECT_EQ(bytes(*image), before);
}

TEST(ImageTest, LetterboxResize) {
    struct Case {
        uint32_t width, height;              // source
        unsigned targetWidth, targetHeight;  // letterbox
        int scaledWidth, scaledHeight;       // picture inside it
    };
    const Case cases[] = {
        {1280, 720, 640, 640, 640, 360},  // landscape: grey rows below
        {720, 1280, 640, 640, 360, 640},  // portrait: grey columns at the right
        {100, 100, 50, 80, 50, 50},       // square into a tall box
        {300, 100, 200, 50, 150, 50},     // full height when the scaled height would not fit
        {5, 3, 7, 2, 3, 2},               // width truncated: 5 / 3 x 2 = 3.33
        {4000, 1, 2, 2, 2, 1},            // the scaled height truncates to 0 and keeps one row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " + std::to_string(c.targetWidth) +
                     "x" + std::to_string(c.targetHeight));
        auto image = patternImage(c.width, c.height);
        // A uniform picture keeps its colour through bilinear scaling, so the border is easy to find.
        Util::toMat(*image).setTo(cv::Scalar(10, 200, 30));
        // resize keeps the aspect ratio: the scale is the smaller of targetWidth / width and
        // targetHeight / height, and the picture sits at the top left. For 1280 x 720 into 640 x
        // 640 the scales are 0.5 and 0.89, so 0.5 gives 640 x 360.
        image->resize(c.targetWidth, c.targetHeight);
        ASSERT_EQ(image->getWidth(), c.targetWidth);
        ASSERT_EQ(image->getHeight(), c.targetHeight);
        EXPECT_EQ(image->channels, 3u);
        EXPECT_TRUE(image->ownsData);
        const cv::Mat result = Util::toMat(*image);
        // Whatever the scaled picture leaves uncovered is filled with 127 in all three channels.
        cv::Mat expected(result.size(), CV_8UC3, cv::Scalar(127, 127, 127));
        expected(cv::Rect(0, 0, c.scaledWidth, c.scaledHeight)).setTo(cv::Scalar(10, 200, 30));
        // A NORM_INF of 0 demands that every channel of every pixel match exactly, border
        // included.
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0.0);
    }
}

TEST(ImageTest, ResizeScalesThePicture) {
    auto image = patternImage(8, 4);
    image->resize(4, 4);
    // Halving with bilinear sampling averages 2 x 2 neighbours: (2, 0) reads source x 4..5, y 0..1.
    EXPECT_EQ(pixel(*image, 2, 0), cv::Vec3b(5, 1, 5));
    // 8 x 4 into 4 x 4 scales by 0.5 to 4 x 2, so rows 2 and 3 are letterbox grey.
    EXPECT_EQ(pixel(*image, 2, 2), cv::Vec3b(127, 127, 127));
}

TEST(ImageTest, ResizeRefusals) {
    auto image = patternImage(6, 4);
    const std::vector<uint8_t> before = bytes(*image);
    expectThrowsMessage([&] { image->resize(1, 100); }, "Error, width must be greater than 1");
    // Both values are 1 here, yet the height message comes out, so height is checked before width;
    // the call before shows that width 1 with a valid height is refused too.
    expectThrowsMessage([&] { image->resize(1, 1); }, "Error, height must be greater than 1");
    expectThrowsMessage([&] { image->resize(100, 0); }, "Error, height must be greater than 1");
    // The refused calls leave the size and the bytes unchanged.
    EXPECT_EQ(image->getWidth(), 6u);
    EXPECT_EQ(bytes(*image), before);
    Image empty;
    expectThrowsMessage([&] { empty.resize(10, 10); }, "The image is empty, unable to resize");
}

TEST(ImageTest, SaveAndReadBack) {
    TempFolder folder;
    auto image = patternImage(16, 8);
    Util::toMat(*image).setTo(cv::Scalar(255, 0, 0));  // pure red
    for (const char* name : {"red.png", "red.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name);
        // The stored (255, 0, 0) reads back from the file as B, G, R (0, 0, 255), so saveImage
        // reverses the channel order on the way out; the check after the loop shows the image's
        // own buffer is not swapped.
        image->saveImage(path);
        const cv::Mat read = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(read.size(), cv::Size(16, 8));
        // Files hold B, G, R: red is (0, 0, 255) there; JPEG may move a value by a few steps.
        EXPECT_LE(cv::norm(read, cv::Mat(read.size(), CV_8UC3, cv::Scalar(0, 0, 255)), cv::NORM_INF), 3.0);
    }
    EXPECT_EQ(pixel(*image, 0, 0), cv::Vec3b(255, 0, 0)) << "saving leaves the image unchanged";
}

TEST(ImageTest, SaveFailuresAreReported) {
    TempFolder folder;
    auto image = patternImage(4, 4);
    Image empty;
    expectThrowsMessage([&] { empty.saveImage(folder.file("empty.png")); }, "The image is empty, unable to save image");

    const std::string missingFolder = folder.file("missing/out.png");
    // A missing parent folder gives a fixed message that names the path.
    expectThrowsMessage([&] { image->saveImage(missingFolder); }, "Unable to save image to " + missingFolder);
    const std::string unknownExtension = folder.file("out.unknown");
    try {
        image->saveImage(unknownExtension);
        ADD_FAILURE() << "saved with an unknown extension";
    } catch (std::runtime_error const& e) {
        // rfind from position 0 is a starts-with test: only the prefix is fixed, and whatever
        // follows it is not checked.
        EXPECT_EQ(std::string(e.what()).rfind("Unable to save image to " + unknownExtension, 0), 0u) << e.what();
    }
}

TEST(FacechipTest, AllocateAndSave) {
    TempFolder folder;
    Facechip chip;
    EXPECT_EQ(chip.getWidth(), 0u);
    EXPECT_EQ(chip.getData(), nullptr);
    // A face chip has its own empty message, distinct from the one Image uses.
    expectThrowsMessage([&] { chip.saveImage(folder.file("chip.png")); },
                        "The face chip is empty, unable to save image");

    chip.allocate(112, 112);
    EXPECT_EQ(chip.getWidth(), 112u);
    EXPECT_EQ(chip.getHeight(), 112u);
    Util::toMat(chip).setTo(cv::Scalar(0, 0, 255));  // pure blue
    chip.saveImage(folder.file("chip.png"));
    const cv::Mat read = cv::imread(folder.file("chip.png"), cv::IMREAD_COLOR);
    ASSERT_EQ(read.size(), cv::Size(112, 112));
    // Blue written as (0, 0, 255) in the chip reads back as B, G, R (255, 0, 0), the same channel
    // reversal as Image.
    EXPECT_EQ(read.at<cv::Vec3b>(50, 50), cv::Vec3b(255, 0, 0));

    chip.allocate(20, 10);  // replaces the buffer; the old one is released (checked under the sanitizer build)
    EXPECT_EQ(chip.getWidth(), 20u);
    EXPECT_EQ(chip.getHeight(), 10u);
    const std::string missing = folder.file("missing/chip.png");
    expectThrowsMessage([&] { chip.saveImage(missing); }, "Unable to save image to " + missing);
}

// A share keeps reading the pixels it was taken over, whatever the image it came from does next; the sanitizer
// build shows a buffer freed under it.
TEST(ImageTest, ShareOutlivesChangesOfItsImage) {
    const std::vector<std::function<void(Image&)>> changes = {
        [](Image& image) { image.resize(7, 5); },
        [](Image& image) { image.rotate(RotateFlags::ROTATE_90_CLOCKWISE); },
        [](Image& image) { image.rotate(RotateFlags::ROTATE_180); },
        [](Image& image) { image.assign(std::make_unique<uint8_t[]>(3), 1, 1); },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        auto image = patternImage(40, 30);
        const std::vector<uint8_t> before = bytes(*image);
        // share() returns a second Image over the same buffer, as the pointer check confirms.
        const std::shared_ptr<Image> share = image->share();
        ASSERT_EQ(share->getData(), image->getData());
        changes[i](*image);
        // Each change gives the source a new buffer instead of writing over the shared one.
        EXPECT_NE(share->getData(), image->getData()) << i;
        EXPECT_EQ(share->getWidth(), 40u);
        EXPECT_EQ(share->getHeight(), 30u);
        EXPECT_EQ(bytes(*share), before) << i;
        image.reset();  // the share alone keeps the buffer
        EXPECT_EQ(bytes(*share), before) << i;
    }
}

TEST(FacechipTest, ShareOutlivesReallocation) {
    auto chip = std::make_shared<Facechip>();
    chip->allocate(112, 112);
    Util::toMat(*chip).setTo(cv::Scalar(1, 2, 3));
    const std::shared_ptr<Facechip> share = chip->share();
    chip->allocate(20, 10);
    chip.reset();
    ASSERT_EQ(share->getWidth(), 112u);
    // reshape(1) views the 112 x 112 x 3 bytes as one channel, so comparing with 2 counts the
    // middle byte of each (1, 2, 3) pixel; exactly 112 * 112 hits means the share still sees the
    // old pixels.
    EXPECT_EQ(cv::countNonZero(Util::toMat(*share).reshape(1) == 2), 112 * 112);
}

// An image file is opened once and that open file is decoded: a file renamed into its path after its header was
// read (here a small header declaring 30000 x 30000 pixels) is never decoded.
TEST(ImageFileTest, DecodesTheFileWhoseHeaderWasRead) {
    TempFolder folder;
    const std::string path = folder.file("photo.jpg"), swapped = folder.file("swapped.jpg");
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3))));
    const uint8_t huge[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x75, 0x30, 0x75, 0x30, 0x03,
                            0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
    FILE* file = std::fopen(swapped.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(huge, 1, sizeof huge, file);
    std::fclose(file);

    // The descriptor is opened before the rename, so it stays bound to the 16 x 16 file after the
    // path comes to name another.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(std::rename(swapped.c_str(), path.c_str()), 0);
    auto logger = qvtest::quietLogger();
    cv::Mat bgr;
    // Decoding by descriptor reads the file that is open, not whatever the path names now.
    EXPECT_EQ(decodeImageFile(fd, bgr, *logger, path), DecodeResult::DECODED);
    EXPECT_EQ(bgr.size(), cv::Size(16, 16));
    ::close(fd);
    // By path the swapped file is opened and refused, and bgr, which held 16 x 16 from the call
    // before, is cleared, so a refusal leaves the output empty.
    EXPECT_EQ(decodeImageFile(path, bgr, *logger), DecodeResult::REFUSED);
    EXPECT_TRUE(bgr.empty());
}
