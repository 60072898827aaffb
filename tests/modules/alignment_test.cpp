/*
 * Tests FaceRecognizer::alignFace, which warps an RGB image so that a face's first five landmarks
 * fall on a fixed 112 x 112 template, widened by margins and multiplied by a chip scale. The
 * synthetic tests build landmarks by rotating, scaling and shifting the template with
 * placedTemplate. They paint coloured discs on the two eye landmarks with eyeMarkers, then read
 * the disc centroids back from the chip to see where the eyes landed. Other tests cover buffer
 * reuse, black fill from outside the image, refusal of unusable input and extra landmarks. The
 * photo test detects a face, aligns it with margins and detects it again inside the chip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "face_recognizer_test_support.h"
#include "modules/face_detector.h"
#include "modules/face_recognizer.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

// Landmark positions in chip pixels for zero margins and chip scale 1. Entries 0 and 1 are the two
// points the tests treat as eyes.
const cv::Point2f TEMPLATE[5] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};

// Only the landmarks are filled. Box and score keep their defaults, so these tests drive alignFace
// through the landmarks alone.
FaceBoxAndLandmarks faceWith(std::vector<cv::Point2f> const& points) {
    FaceBoxAndLandmarks face;
    for (auto const& p : points) face.landmarks.emplace_back(p.x, p.y);
    return face;
}

// The template points turned by `angle` degrees and scaled about (56, 72), then shifted.
std::vector<cv::Point2f> placedTemplate(double angle, double scale, cv::Point2f shift) {
    // A 2 x 3 affine matrix that rotates and scales about (56, 72), near the middle of the
    // template, so the face stays in place until `shift` moves it.
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(56, 72), angle, scale);
    std::vector<cv::Point2f> src(TEMPLATE, TEMPLATE + 5), dst;
    cv::transform(src, dst, m);
    for (auto& p : dst) p += shift;
    return dst;
}

// An image with a bright disc at the right eye in the red channel and at the left eye in the green channel.
cv::Mat eyeMarkers(cv::Size size, std::vector<cv::Point2f> const& landmarks, int radius) {
    // The background is black so that only the discs add to the moments that centroid computes.
    cv::Mat image(size, CV_8UC3, cv::Scalar::all(0));
    // Centres in 1/16 pixel, so the discs sit exactly on the landmarks.
    auto fixedPoint = [](cv::Point2f p) { return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)); };
    // With shift 4, centres and radius are in 1/16 pixel. Anti-aliasing spreads the edge over
    // partial pixels, so the centroid stays sub-pixel accurate.
    cv::circle(image, fixedPoint(landmarks[0]), radius * 16, cv::Scalar(255, 0, 0), cv::FILLED, cv::LINE_AA, 4);
    cv::circle(image, fixedPoint(landmarks[1]), radius * 16, cv::Scalar(0, 255, 0), cv::FILLED, cv::LINE_AA, 4);
    return image;
}

// The intensity-weighted centre of one channel: m10 / m00 and m01 / m00. m00 is the summed
// intensity, so the channel needs some nonzero pixels.
cv::Point2f centroid(cv::Mat const& rgb, int channel) {
    cv::Mat plane;
    cv::extractChannel(rgb, plane, channel);
    const cv::Moments m = cv::moments(plane);
    return {static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00)};
}

}  // namespace

// Template landmarks need no warp. The gradient gives each pixel a distinct (x, y) colour, so any
// shift shows up; the largest value, 2 * 111 = 222, fits in a byte.
TEST(Alignment, TemplateLandmarksGiveTheIdentity) {
    cv::Mat image(112, 112, CV_8UC3);
    for (int y = 0; y < 112; y++)
        for (int x = 0; x < 112; x++) image.at<cv::Vec3b>(y, x) = cv::Vec3b(2 * x, 2 * y, x + y);
    cv::Mat chip;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith({TEMPLATE, TEMPLATE + 5}), chip, 0, 0, 0, 0, 1.f),
              ErrorCode::NO_ERROR);
    ASSERT_EQ(chip.size(), cv::Size(112, 112));
    ASSERT_EQ(chip.type(), CV_8UC3);
    cv::Mat diff;
    // The comparison leaves out the last row and column. A tolerance of 1 allows for rounding in
    // the warp.
    cv::absdiff(chip.rowRange(0, 111).colRange(0, 111), image.rowRange(0, 111).colRange(0, 111), diff);
    double maxDiff;
    cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
    EXPECT_LE(maxDiff, 1.0);
}

// Chip size is (112 + left + right) * chipScale by (112 + top + bottom) * chipScale. For the third
// case, (112 + 10 + 10) * 2 = 264 and (112 + 20 + 0) * 2 = 264. For the last, (112 + 10 + 6) * 2 =
// 256 and 112 * 2 = 224.
TEST(Alignment, EyesLandOnTheTemplateForRotatedScaledAndShiftedFaces) {
    const struct {
        double angle, scale;
        int left, top, right, bottom;
        float chipScale;
        cv::Size chipSize;
    } cases[] = {
        {30, 1.0, 0, 0, 0, 0, 1.f, {112, 112}},    {-30, 2.5, 0, 0, 0, 0, 1.f, {112, 112}},
        {10, 1.5, 10, 20, 10, 0, 2.f, {264, 264}}, {0, 1.0, 0, 0, 0, 0, 0.5f, {56, 56}},
        {5, 1.0, 10, 0, 6, 0, 2.f, {256, 224}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("angle " + std::to_string(c.angle) + " chip scale " + std::to_string(c.chipScale));
        const auto landmarks = placedTemplate(c.angle, c.scale, {150, 120});
        // The disc radius grows with the face scale, so once warped back each disc is about 4 *
        // chipScale pixels in the chip.
        const cv::Mat image = eyeMarkers({400, 400}, landmarks, static_cast<int>(4 * c.scale));
        cv::Mat chip;
        ASSERT_EQ(
            FaceRecognizer::alignFace(image, faceWith(landmarks), chip, c.left, c.top, c.right, c.bottom, c.chipScale),
            ErrorCode::NO_ERROR);
        EXPECT_EQ(chip.size(), c.chipSize);
        for (int eye : {0, 1}) {
            // An eye should land on its template point, moved by the left and top margins and then
            // scaled. For example, left 10 at chip scale 2 gives x = (38.2946 + 10) * 2 = 96.589.
            const cv::Point2f expected((TEMPLATE[eye].x + c.left) * c.chipScale,
                                       (TEMPLATE[eye].y + c.top) * c.chipScale);
            // Channel index equals eye index: red holds eye 0 and green holds eye 1.
            const cv::Point2f found = centroid(chip, eye);
            EXPECT_NEAR(found.x, expected.x, 0.5) << "eye " << eye;
            EXPECT_NEAR(found.y, expected.y, 0.5) << "eye " << eye;
        }
    }
}

// A chip that already wraps a 112 x 112 CV_8UC3 buffer is written in place. A chip of another size
// gets new memory, and its old buffer stays 7. The uniform image makes the expected pixel value
// plain.
TEST(Alignment, WritesIntoAMatchingBufferAndReallocatesOtherwise) {
    const auto landmarks = placedTemplate(0, 1.0, {0, 0});
    const cv::Mat image(200, 200, CV_8UC3, cv::Scalar(200, 100, 50));

    std::vector<uint8_t> buffer(112 * 112 * 3, 7);
    cv::Mat chip(112, 112, CV_8UC3, buffer.data());
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(landmarks), chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(chip.data, buffer.data());
    // Landmarks at the template with no shift map chip pixel (0, 0) onto a point inside the
    // uniform image, so it takes the fill colour.
    EXPECT_EQ(cv::Vec3b(buffer[0], buffer[1], buffer[2]), cv::Vec3b(200, 100, 50));

    std::vector<uint8_t> small(56 * 56 * 3, 7);
    cv::Mat other(56, 56, CV_8UC3, small.data());
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(landmarks), other, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_NE(other.data, small.data());
    EXPECT_EQ(other.size(), cv::Size(112, 112));
    EXPECT_EQ(small[0], 7);
}

// With no rotation and a shift of -40, chip (5, 5) maps to about image (-35, -35), which is
// outside, while chip (100, 100) maps to about (60, 60), which is inside.
TEST(Alignment, AreasOutsideTheImageAreBlack) {
    // The face sits in the top-left corner: the chip's upper-left part comes from outside the image.
    const auto landmarks = placedTemplate(0, 1.0, {-40, -40});
    const cv::Mat image(300, 300, CV_8UC3, cv::Scalar::all(255));
    cv::Mat chip;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(landmarks), chip, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(chip.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(chip.at<cv::Vec3b>(100, 100), cv::Vec3b(255, 255, 255));
}

// The chip starts as a 3 x 3 image of 11s, so any reallocation or write would change its data
// pointer or its centre pixel.
TEST(Alignment, RefusesUnusableFacesAndChipSizesWithoutTouchingTheChip) {
    const auto good = placedTemplate(0, 1.0, {20, 20});
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<cv::Point2f> landmarks;
        int left, top, right, bottom;
        float scale;
    } cases[] = {
        {"no landmarks", {}, 0, 0, 0, 0, 1.f},
        {"four landmarks", {good.begin(), good.begin() + 4}, 0, 0, 0, 0, 1.f},
        {"non-finite landmark", {good[0], good[1], {nan, 3.f}, good[3], good[4]}, 0, 0, 0, 0, 1.f},
        {"zero scale", good, 0, 0, 0, 0, 0.f},
        {"negative scale", good, 0, 0, 0, 0, -1.f},
        {"NaN scale", good, 0, 0, 0, 0, nan},
        {"infinite scale", good, 0, 0, 0, 0, inf},
        {"chip side below 1", good, 0, 0, 0, 0, 0.005f},
        {"negative width", good, -100, 0, -100, 0, 1.f},
        {"zero height", good, 0, -56, 0, -56, 1.f},
        {"absurdly large", good, 0, 0, 0, 0, 1000.f},
        {"margins overflowing", good, std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::max(), 0, 1.f},
    };
    // Chip sides for the size cases: 112 * 0.005 = 0.56, 112 - 200 = -88, 112 - 56 - 56 = 0 and
    // 112 * 1000 = 112000. Two INT_MAX margins add past the int range.
    const cv::Mat image(200, 200, CV_8UC3, cv::Scalar::all(90));
    for (auto const& c : cases) {
        cv::Mat chip(3, 3, CV_8UC3, cv::Scalar::all(11));
        const uchar* before = chip.data;
        EXPECT_EQ(
            FaceRecognizer::alignFace(image, faceWith(c.landmarks), chip, c.left, c.top, c.right, c.bottom, c.scale),
            ErrorCode::FAILED)
            << c.what;
        EXPECT_EQ(chip.data, before) << c.what;
        EXPECT_EQ(chip.at<cv::Vec3b>(1, 1), cv::Vec3b(11, 11, 11)) << c.what;
    }
}

// Two extra landmarks are placed far from the face. The chips must be equal pixel for pixel
// (infinity norm 0), so only the first five points can shape the warp.
TEST(Alignment, UsesOnlyTheFirstFiveLandmarks) {
    auto landmarks = placedTemplate(20, 1.2, {60, 60});
    const cv::Mat image = eyeMarkers({300, 300}, landmarks, 5);
    cv::Mat five, more;
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(landmarks), five, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    landmarks.push_back({1.f, 1.f});
    landmarks.push_back({250.f, 3.f});
    ASSERT_EQ(FaceRecognizer::alignFace(image, faceWith(landmarks), more, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
    EXPECT_EQ(cv::norm(five, more, cv::NORM_INF), 0.0);
}

// The source uses the default filter. The redetector is UNFILTERED so that a low-scoring face in
// the chip still gives landmarks to measure.
TEST(AlignmentPhotos, DetectedEyesLandNearTheTemplatePoints) {
    ConfigurationOptions options;
    ConfigurationOptions anyScore;
    anyScore.fd_filter = FaceDetectionFilter::UNFILTERED;
    CapturingLogger log;
    FaceDetector detector(options, threads(1), log.logger);
    FaceDetector redetector(anyScore, threads(1), log.logger);
    const int margin = 56;  // context around the chip, so the detector sees the whole head
    double errorSum = 0;
    int errorCount = 0;
    for (const char* file :
         {"faces_single/alex_lacamoire_1548x1024.jpg", "faces_single/graham_norton_394x285.jpg",
          "faces_single/iu_750x750.jpg", "faces_single/lin_manuel_miranda_704x612.png",
          "faces_single/man_glasses_591x827.jpeg", "faces_single/woman_no_glasses_256.jpg",
          "identity_pairs/person_1_1.jpg", "identity_pairs/person_2_2.jpg", "identity_pairs/person_3_1.jpeg",
          "identity_pairs/person_4_1.jpg", "identity_pairs/person_5_1.jpg", "identity_pairs/person_6_1.jpg"}) {
        SCOPED_TRACE(file);
        const cv::Mat image = loadRgb(file);
        std::vector<FaceBoxAndLandmarks> faces;
        ASSERT_EQ(detector.detectFaces(image, faces), ErrorCode::NO_ERROR);
        ASSERT_FALSE(faces.empty());
        cv::Mat chip;
        ASSERT_EQ(FaceRecognizer::alignFace(image, faces[0], chip, margin, margin, margin, margin, 1.f),
                  ErrorCode::NO_ERROR);
        // 112 + 56 + 56 = 224 on each side.
        ASSERT_EQ(chip.size(), cv::Size(224, 224));

        // Find the face again in the chip: its eyes should sit on the template, shifted by the margins.
        std::vector<FaceBoxAndLandmarks> again;
        ASSERT_EQ(redetector.detectFaces(chip, again), ErrorCode::NO_ERROR);
        ASSERT_FALSE(again.empty());
        for (int eye : {0, 1}) {
            const float dx = again[0].landmarks[eye].x - margin - TEMPLATE[eye].x;
            const float dy = again[0].landmarks[eye].y - margin - TEMPLATE[eye].y;
            // Each coordinate may miss its template point by up to 8 pixels. The mean below, over
            // two coordinates per eye per photo, must stay under 3.
            EXPECT_LT(std::abs(dx), 8.f) << "eye " << eye;
            EXPECT_LT(std::abs(dy), 8.f) << "eye " << eye;
            errorSum += std::abs(dx) + std::abs(dy);
            errorCount += 2;
        }
    }
    EXPECT_LT(errorSum / errorCount, 3.0);
}
