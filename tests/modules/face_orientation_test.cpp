/*
 * Checks the letterbox resize and the face orientation detector against tiny hand-built networks
 * with known outputs, and once against the real model on turned photographs. Each tiny network is
 * written into a temporary directory under the plain model base name, and a detector is then built
 * from that directory, so each test controls the four class scores the detector sees. Images are
 * made by copying an OpenCV RGB matrix into a packed Image buffer. The tests read class 0, 1, 2
 * and 3 as no turn, 90 clockwise, 180 and 90 counterclockwise, and a failing call must leave the
 * caller's rotation untouched.
 */
#include "modules/face_orientation.h"

#include <gtest/gtest.h>

#include <cstring>

#include "modules/face_orientation_cpu.h"
#include "sdk/image.h"
#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

const std::string kBase = "face_orientation_detector_cpu_v1";

// "input" -> per-channel average -> "output" = weights x means + biases (4 values unless told).
void writeOrientationNetwork(const std::string& dir, const std::vector<float>& weights,
                             const std::vector<float>& bias) {
    // The output count follows the bias vector, and the inner product holds three weights per
    // output, one per averaged colour channel; four biases with twelve weights give the four class
    // scores.
    const std::string n = std::to_string(bias.size());
    const std::string param = qvtest::paramText({
        "Input input 0 1 input 0=640 1=640 2=3",
        "Pooling means 1 1 input means 0=1 4=1",
        "InnerProduct output 1 1 means output 0=" + n + " 1=1 2=" + std::to_string(bias.size() * 3),
    });
    // Weights are written tagged and the biases raw, in that order, under kBase, so the detector
    // loads this pair in place of its real model.
    qvtest::writePair(dir, kBase, param, qvtest::Weights().tagged(weights).raw(bias));
}

// Output k = the mean of normalised channel k for k < 3, output 3 = 0.
void writeChannelNetwork(const std::string& dir) {
    std::vector<float> w(12, 0.f);
    // Row c of the 4 x 3 weight matrix picks channel c alone and the last row stays zero, so the
    // class 3 score of 0 wins only when all three normalised means are below 0.
    for (int c = 0; c < 3; ++c) w[c * 3 + c] = 1.f;
    writeOrientationNetwork(dir, w, {0.f, 0.f, 0.f, 0.f});
}

std::shared_ptr<Image> makeImage(const cv::Mat& rgb) {
    auto image = std::make_shared<Image>();
    // The buffer holds exactly cols x rows x 3 bytes, a packed RGB picture.
    image->assign(std::make_unique<uint8_t[]>(rgb.total() * 3), static_cast<uint32_t>(rgb.cols),
                  static_cast<uint32_t>(rgb.rows));
    // The wrapping matrix has the source's size and type, so copyTo writes into the Image buffer
    // instead of allocating a new one.
    rgb.copyTo(cv::Mat(rgb.rows, rgb.cols, CV_8UC3, image->getData()));
    return image;
}

// Rows (or columns) of `m` from the start that are entirely black.
int blackLines(const cv::Mat& m, bool rows, bool fromEnd) {
    const int n = rows ? m.rows : m.cols;
    int count = 0;
    // With fromEnd set, lines are counted back from the last one; counting stops at the first line
    // holding any nonzero byte, so an all-black matrix gives its full row or column count.
    for (int i = 0; i < n; ++i) {
        const int index = fromEnd ? n - 1 - i : i;
        const cv::Mat line = rows ? m.row(index) : m.col(index);
        // countNonZero needs a single channel, so the line is reshaped to one-channel bytes first.
        if (cv::countNonZero(line.reshape(1)) != 0) break;
        ++count;
    }
    return count;
}

TEST(ResizeKeepAspectRatio, LetterboxTable) {
    struct Case {
        cv::Size source;
        cv::Size scaled;
        int top, bottom, left, right;
    };
    // Worked cases: 1280 x 720 scales by 0.5 to 640 x 360, and its 280 spare rows split 140 above
    // and 140 below; 640 x 481 already fits and leaves 159 rows, 79 above and 80 below; 500 x 500
    // is scaled up to fill 640 x 640.
    const Case cases[] = {
        {{1280, 720}, {640, 360}, 140, 140, 0, 0},
        {{720, 1280}, {360, 640}, 0, 0, 140, 140},
        {{640, 481}, {640, 481}, 79, 80, 0, 0},  // odd remainder: the extra row at the bottom
        {{481, 640}, {481, 640}, 0, 0, 79, 80},  // and the extra column at the right
        {{500, 500}, {640, 640}, 0, 0, 0, 0},
        {{1000, 333}, {640, 213}, 213, 214, 0, 0},  // 640 x 333 / 1000 = 213.1, truncated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source.width << " x " << c.source.height);
        const cv::Mat src(c.source, CV_8UC3, cv::Scalar(200, 100, 50));
        // The fill is black, which is what blackLines counts, and the source colour has no zero
        // channel, so picture pixels are never counted as padding.
        const cv::Mat out = Util::resizeKeepAspectRatio(src, cv::Size(640, 640), cv::Scalar(0, 0, 0, 0));
        ASSERT_EQ(out.size(), cv::Size(640, 640));
        ASSERT_EQ(out.type(), CV_8UC3);
        EXPECT_EQ(blackLines(out, true, false), c.top);
        EXPECT_EQ(blackLines(out, true, true), c.bottom);
        EXPECT_EQ(blackLines(out, false, false), c.left);
        EXPECT_EQ(blackLines(out, false, true), c.right);
        const cv::Rect picture(c.left, c.top, c.scaled.width, c.scaled.height);
        // An infinity norm of 0 means every pixel inside the picture keeps the exact source
        // colour, so scaling a uniform image must not blend padding into its edges.
        EXPECT_EQ(cv::norm(out(picture), cv::Mat(c.scaled, CV_8UC3, cv::Scalar(200, 100, 50)), cv::NORM_INF), 0);
    }
    // The output takes the requested size even when that size is not square.
    EXPECT_EQ(cv::Size(100, 50), Util::resizeKeepAspectRatio(cv::Mat(10, 10, CV_8UC3), {100, 50}, {}).size());
    // A 2000-wide, 1-high image scales to 640 x 0.32 rows, which truncates to zero, and the result
    // is empty rather than a padded image.
    EXPECT_TRUE(Util::resizeKeepAspectRatio(cv::Mat(1, 2000, CV_8UC3), {640, 640}, {}).empty());
    EXPECT_TRUE(Util::resizeKeepAspectRatio(cv::Mat(), {640, 640}, {}).empty());
}

TEST(FaceOrientationDetector, ArgmaxOfTheSoftmaxKeepsTheLowerIndexOnTies) {
    struct Case {
        std::vector<float> logits;
        RotateFlags expected;
    };
    // Ties pick the lower index: {1, 2, 2, 1} gives class 1 and {0, 1, 3, 3} gives class 2. The
    // last case must still give class 0 with logits near 1000, so very large logits may not change
    // the answer.
    const Case cases[] = {
        {{0.f, 0.f, 0.f, 0.f}, RotateFlags::ROTATE_0},
        {{2.f, 1.f, 1.f, 2.f}, RotateFlags::ROTATE_0},
        {{1.f, 2.f, 2.f, 1.f}, RotateFlags::ROTATE_90_CLOCKWISE},
        {{0.f, 1.f, 3.f, 3.f}, RotateFlags::ROTATE_180},
        {{0.f, 1.f, 2.f, 3.f}, RotateFlags::ROTATE_90_COUNTERCLOCKWISE},
        {{1000.f, 0.f, 0.f, 999.f}, RotateFlags::ROTATE_0},
    };
    const auto image = makeImage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.logits));
        qvtest::TempDir dir;
        // All weights are zero, so each class score equals its bias and the logits reach the
        // softmax unchanged, whatever the image holds.
        writeOrientationNetwork(dir.path(), std::vector<float>(12, 0.f), c.logits);
        FaceOrientationDetector detector(modelsAt(dir.path()), threads(2), quietLogger());
        // This starting value differs from every expected result except the 180 case, so a call
        // that never writes the rotation shows up.
        RotateFlags rotation = RotateFlags::ROTATE_180;
        ASSERT_EQ(detector.getFaceImageRotation(image, rotation), ErrorCode::NO_ERROR);
        EXPECT_EQ(rotation, c.expected);
    }
}

TEST(FaceOrientationDetector, NetworkSeesNormalisedRgbInOrder) {
    qvtest::TempDir dir;
    writeChannelNetwork(dir.path());
    // One detector serves every case, so its answers may not depend on earlier calls.
    FaceOrientationDetector detector(modelsAt(dir.path()), threads(2), quietLogger());
    struct Case {
        cv::Scalar colour;
        RotateFlags expected;
    };
    // Square images fill the input: the class is the channel that stands out after normalisation.
    for (const Case& c :
         {Case{{255, 0, 0}, RotateFlags::ROTATE_0}, Case{{0, 255, 0}, RotateFlags::ROTATE_90_CLOCKWISE},
          Case{{0, 0, 255}, RotateFlags::ROTATE_180}, Case{{0, 0, 0}, RotateFlags::ROTATE_90_COUNTERCLOCKWISE}}) {
        SCOPED_TRACE(::testing::PrintToString(c.colour));
        RotateFlags rotation = RotateFlags::ROTATE_0;
        // Channel 0 of the image must reach output 0, so red gives class 0, green class 1 and blue
        // class 2. Black leaves all three means equal and below zero, so the zero-valued class 3
        // wins. Square images need no padding, so the means come from the colour alone.
        ASSERT_EQ(detector.getFaceImageRotation(makeImage(cv::Mat(300, 300, CV_8UC3, c.colour)), rotation),
                  ErrorCode::NO_ERROR);
        EXPECT_EQ(rotation, c.expected);
    }
}

TEST(FaceOrientationDetector, RowsAreReadAtTheImageStride) {
    // A black 100 x 100 picture in rows of 900 bytes whose 600 spare bytes are
    // white: read packed, the picture would be mostly white.
    qvtest::TempDir dir;
    writeChannelNetwork(dir.path());
    FaceOrientationDetector detector(modelsAt(dir.path()), threads(2), quietLogger());
    auto image = std::make_shared<Image>();
    // The buffer holds 100 rows of 900 bytes, although a row of 100 RGB pixels needs only 300.
    image->assign(std::make_unique<uint8_t[]>(100 * 900), 100, 100);
    image->stride = 900;
    // A byte view over the whole buffer splits each row into its 300 picture bytes and its 600
    // spare bytes.
    cv::Mat rows(100, 900, CV_8UC1, image->getData());
    rows.colRange(0, 300).setTo(0);
    rows.colRange(300, 900).setTo(255);
    RotateFlags rotation = RotateFlags::ROTATE_0;
    ASSERT_EQ(detector.getFaceImageRotation(image, rotation), ErrorCode::NO_ERROR);
    // All-black input gives class 3, as in the channel test; reading the rows packed would pull
    // white spare bytes into the picture and give a different class.
    EXPECT_EQ(rotation, RotateFlags::ROTATE_90_COUNTERCLOCKWISE);
}

TEST(FaceOrientationDetector, UnusableImageOrOutputFails) {
    qvtest::TempDir dir;
    // Three biases and nine weights make a three-value output, one short of the four classes.
    writeOrientationNetwork(dir.path(), std::vector<float>(9, 0.f), {0.f, 1.f, 2.f});  // three values only
    FaceOrientationDetector detector(modelsAt(dir.path()), threads(2), quietLogger());
    auto badStride = makeImage(cv::Mat(10, 10, CV_8UC3));
    // 29 bytes cannot hold a 10-pixel row, which needs 30.
    badStride->stride = 29;
    struct Case {
        const char* name;
        std::shared_ptr<Image> image;
    };
    // The short-output case uses a valid image, so its failure comes from the network output
    // alone; the 1 x 2000 image is the one whose letterbox resize comes back empty.
    const Case cases[] = {
        {"short output", makeImage(cv::Mat(64, 64, CV_8UC3))},
        {"no image", nullptr},
        {"image without pixels", std::make_shared<Image>()},
        {"one row of 2000 pixels", makeImage(cv::Mat(1, 2000, CV_8UC3))},
        {"stride shorter than a row", badStride},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RotateFlags rotation = RotateFlags::ROTATE_180;
        EXPECT_EQ(detector.getFaceImageRotation(c.image, rotation), ErrorCode::FAILED);
        // Every failure must leave the caller's rotation as it was.
        EXPECT_EQ(rotation, RotateFlags::ROTATE_180);
    }
}

TEST(FaceOrientationDetector, MissingModelNamesItsFileAndDownloadScript) {
    qvtest::TempDir dir;
    // Half a plain pair does not count.
    qvtest::writeFile(dir.file(kBase + ".bin"), "x", 1);
    // Only the weights file is written, and the error still names the encrypted model file and the
    // script that fetches it.
    EXPECT_EQ(constructionError<FaceOrientationDetector>(dir.path()),
              "Unable to open model file (face_orientation_detector_cpu_v1.qelvaris.enc). Be sure to run "
              "download_face_orientation_detector_v1_cpu.sh and set the modelsPath correctly");
}

TEST(FaceOrientationDetectorReal, TurnsRotatedPhotographsUpright) {
    // Uses the real model files, with four threads.
    FaceOrientationDetector detector(modelsAt(realModels()), threads(4), quietLogger());
    struct Turn {
        RotateFlags applied, expected;
    };
    // Each applied turn is undone by the opposite one: a photograph turned 90 counterclockwise
    // needs a 90 clockwise turn.
    const Turn turns[] = {
        {RotateFlags::ROTATE_0, RotateFlags::ROTATE_0},
        {RotateFlags::ROTATE_90_COUNTERCLOCKWISE, RotateFlags::ROTATE_90_CLOCKWISE},
        {RotateFlags::ROTATE_180, RotateFlags::ROTATE_180},
        {RotateFlags::ROTATE_90_CLOCKWISE, RotateFlags::ROTATE_90_COUNTERCLOCKWISE},
    };
    for (const char* photo : {"faces_single/iu_750x750.jpg", "conditions/eyeglasses_student_413x551.jpg"}) {
        const cv::Mat upright = loadRgb(photo);
        for (const Turn& t : turns) {
            SCOPED_TRACE(::testing::Message() << photo << ", turned " << static_cast<int>(t.applied));
            auto image = makeImage(upright);
            image->rotate(t.applied);
            RotateFlags rotation = RotateFlags::ROTATE_0;
            ASSERT_EQ(detector.getFaceImageRotation(image, rotation), ErrorCode::NO_ERROR);
            EXPECT_EQ(rotation, t.expected);
            // Applying the reported rotation must give back the original. For the non-square
            // photograph, the width check catches a result that is still on its side.
            image->rotate(rotation);
            ASSERT_EQ(image->getWidth(), static_cast<uint32_t>(upright.cols));
            // The byte comparison treats both buffers as packed rows of width x 3 bytes.
            EXPECT_EQ(std::memcmp(image->getData(), upright.data, upright.total() * 3), 0);
        }
    }
}

}  // namespace
