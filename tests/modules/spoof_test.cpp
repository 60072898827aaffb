/*
 * Checks the spoof module's gates and the two images it prepares for its network. Each test builds
 * a tiny network whose score is one value of one prepared input, so the score reveals what the
 * module fed the network at a chosen channel and pixel. module() writes that network before
 * constructing Spoof, since construction loads it. A table of scenes, each a small change to a
 * face that passes every gate, pins each gate's boundary and which error wins when several apply.
 * The exposure check, the scaled face square and the missing-model error are tested directly, then
 * real models run on photographs.
 */
#include "modules/spoof.h"

#include <gtest/gtest.h>

#include <cmath>

#include "modules/face_landmark.h"
#include "modules/face_recognizer.h"
#include "modules/liveness.h"
#include "modules/mask_detector.h"
#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// The file name the module loads from the models path; the missing-model test expects it in the
// error.
const std::string kModelName = "spoof_v4.qelvaris.enc";

// Score = one value of one input ("input_1_full_blob" or "input_2_face_blob")
// as the module prepared it: channel `channel`, column x, row y.
void writePixelNetwork(const std::string& dir, const std::string& input, int channel, int x = 0, int y = 0) {
    // Both 224 x 224 x 3 inputs are declared. Crop cuts a 1 x 1 x 1 block at column x, row y,
    // channel `channel` of the chosen input, and the InnerProduct, with a single weight of 1 and a
    // zero bias, passes that value on as dense_Softmax_blob.
    const std::string param = qvtest::paramText({
        "Input input_1_full_blob 0 1 input_1_full_blob 0=224 1=224 2=3",
        "Input input_2_face_blob 0 1 input_2_face_blob 0=224 1=224 2=3",
        "Crop pixel 1 1 " + input + " pixel 0=" + std::to_string(x) + " 1=" + std::to_string(y) +
            " 2=" + std::to_string(channel) + " 3=1 4=1 5=1",
        "InnerProduct dense_Softmax_blob 1 1 pixel dense_Softmax_blob 0=1 1=1 2=1",
    });
    qvtest::writeModuleArchive(dir, kModelName, param, qvtest::Weights().tagged({1.f}).raw({0.f}));
}

// The value a pixel takes in the prepared input, (v - 127.5) / 127.5, which maps 0..255 onto
// -1..1; for example, 90 gives -0.294 and 210 gives 0.647.
float normalised(int value) { return (static_cast<float>(value) - 127.5f) * 0.007843138f; }

// Five landmarks: the box's two top corners, the nose at index 2 centred horizontally at noseY,
// then the two bottom corners.
FaceBoxAndLandmarks face(float x0, float y0, float x1, float y1, float noseY) {
    FaceBoxAndLandmarks f;
    f.top_left = Point<float>(x0, y0);
    f.bottom_right = Point<float>(x1, y1);
    f.landmarks = {{x0, y0}, {x1, y0}, {(x0 + x1) / 2, noseY}, {x0, y1}, {x1, y1}};
    return f;
}

// Everything that reaches the gates, set to pass them: a 1000 x 1000 grey
// image with a face of 200 x 200 in its middle.
struct Scene {
    cv::Mat image = cv::Mat(1000, 1000, CV_8UC3, cv::Scalar::all(120));
    // The default nose row 510 is 55 % of the way down the 200-row box, inside the band the angle
    // gate accepts.
    FaceBoxAndLandmarks face = ::face(400, 400, 600, 600, 510);
    BlinkState blink;
    MaskLabel mask = MaskLabel::NO_MASK;
    float yaw = 0.f;
    float roll = 0.f;
};

class SpoofTest : public ::testing::Test {
  protected:
    // Each call rewrites the network archive in dir and then constructs a Spoof, so the module
    // reads the network just written.
    Spoof module(const std::string& input = "input_1_full_blob", int channel = 0, int x = 0, int y = 0) {
        writePixelNetwork(dir.path(), input, channel, x, y);
        return Spoof(modelsAt(dir.path()), threads(2), quietLogger());
    }
    static ErrorCode run(Spoof& spoof, const Scene& s, float& score) {
        return spoof.detectSpoof(s.image, s.face, s.blink, s.mask, s.yaw, s.roll, score);
    }
    qvtest::TempDir dir;
};

TEST_F(SpoofTest, GatesRunInOrderAndTheFirstFailingOneWins) {
    struct Case {
        const char* name;
        void (*change)(Scene&);
        ErrorCode expected;
    };
    // Face height is y1 - y0: 100 passes and 99 fails. In a 1000-row image, a face 551 rows tall
    // is too close while 550 passes. A yaw of 0.35 fails in either direction, and roll passes at
    // 0.2 but fails at 0.21. With the box spanning rows 400 to 600, 48 % and 65 % fall on rows 496
    // and 530: 496.9 and 530.9 pass, while 495.9 and 531 fail.
    const Case cases[] = {
        {"all gates pass", [](Scene&) {}, ErrorCode::NO_ERROR},
        {"face 99 high", [](Scene& s) { s.face = face(400, 400, 500, 499, 455); }, ErrorCode::FACE_TOO_SMALL},
        {"face 100 high", [](Scene& s) { s.face = face(400, 400, 500, 500, 455); }, ErrorCode::NO_ERROR},
        {"face 551 of 1000 rows", [](Scene& s) { s.face = face(225, 225, 775, 776, 530); }, ErrorCode::FACE_TOO_CLOSE},
        {"face 550 of 1000 rows", [](Scene& s) { s.face = face(225, 225, 775, 775, 530); }, ErrorCode::NO_ERROR},
        {"face too wide for its window",
         [](Scene& s) {
             s.image = cv::Mat(200, 1000, CV_8UC3, cv::Scalar::all(120));
             s.face = face(400, 50, 540, 150, 105);
         },
         ErrorCode::FACE_NOT_CENTERED},
        {"yaw 0.35 rad", [](Scene& s) { s.yaw = 0.35f; }, ErrorCode::EXTREME_FACE_ANGLE},
        {"yaw -0.35 rad", [](Scene& s) { s.yaw = -0.35f; }, ErrorCode::EXTREME_FACE_ANGLE},
        {"roll 0.2 rad", [](Scene& s) { s.roll = 0.2f; }, ErrorCode::NO_ERROR},
        {"roll 0.21 rad", [](Scene& s) { s.roll = 0.21f; }, ErrorCode::EXTREME_FACE_ANGLE},
        {"nose at 48%", [](Scene& s) { s.face.landmarks[2].y = 496.9f; }, ErrorCode::NO_ERROR},
        {"nose above 48%", [](Scene& s) { s.face.landmarks[2].y = 495.9f; }, ErrorCode::EXTREME_FACE_ANGLE},
        {"nose at 65%", [](Scene& s) { s.face.landmarks[2].y = 530.9f; }, ErrorCode::NO_ERROR},
        {"nose below 65%", [](Scene& s) { s.face.landmarks[2].y = 531.f; }, ErrorCode::EXTREME_FACE_ANGLE},
        {"left eye closed", [](Scene& s) { s.blink.is_left_eye_closed = true; }, ErrorCode::EYES_CLOSED},
        {"right eye closed", [](Scene& s) { s.blink.is_right_eye_closed = true; }, ErrorCode::EYES_CLOSED},
        {"mask", [](Scene& s) { s.mask = MaskLabel::MASK; }, ErrorCode::MASK_DETECTED},
        {"dark image", [](Scene& s) { s.image.setTo(cv::Scalar::all(40)); }, ErrorCode::TOO_DARK},
        {"bright face", [](Scene& s) { s.image.setTo(cv::Scalar::all(255)); }, ErrorCode::TOO_BRIGHT},
        {"small face with closed eyes and a mask",
         [](Scene& s) {
             // The three combined cases show that the size gate comes before eyes and mask, the
             // angle gate before eyes and exposure, and the mask gate before exposure.
             s.face = face(400, 400, 500, 499, 455);
             s.blink.is_left_eye_closed = true;
             s.mask = MaskLabel::MASK;
         },
         ErrorCode::FACE_TOO_SMALL},
        {"turned face with closed eyes in the dark",
         [](Scene& s) {
             s.yaw = 1.f;
             s.blink.is_right_eye_closed = true;
             s.image.setTo(cv::Scalar::all(10));
         },
         ErrorCode::EXTREME_FACE_ANGLE},
        {"mask in the dark",
         [](Scene& s) {
             s.mask = MaskLabel::MASK;
             s.image.setTo(cv::Scalar::all(10));
         },
         ErrorCode::MASK_DETECTED},
        // Unusable input is refused before any gate.
        {"box beyond the right edge", [](Scene& s) { s.face = face(900, 400, 1001, 600, 510); }, ErrorCode::FAILED},
        {"box above the image", [](Scene& s) { s.face = face(400, -1, 600, 600, 510); }, ErrorCode::FAILED},
        {"zero-size box", [](Scene& s) { s.face = face(400, 400, 400, 400, 400); }, ErrorCode::FAILED},
        {"no nose landmark", [](Scene& s) { s.face.landmarks.resize(2); }, ErrorCode::FAILED},
        {"non-finite yaw", [](Scene& s) { s.yaw = std::nanf(""); }, ErrorCode::FAILED},
        {"empty image", [](Scene& s) { s.image = cv::Mat(); }, ErrorCode::FAILED},
    };
    // One module serves every case, and each case starts from a fresh Scene.
    Spoof spoof = module();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.change(scene);
        // A sentinel: whenever a gate or an input check fails, the score must keep this value.
        float score = -7.f;
        EXPECT_EQ(run(spoof, scene, score), c.expected);
        if (c.expected != ErrorCode::NO_ERROR) {
            EXPECT_EQ(score, -7.f);
        }
    }
}

// The corners of a 224 x 224 input blend the two outermost rows and columns
// of what was resized: one pixel of another colour there shows.
const cv::Point kCorners[] = {{0, 0}, {223, 223}};

TEST_F(SpoofTest, FullInputIsTheFramedWindowInRgbOrder) {
    // 1000 x 1000, face (400, 400)-(600, 600): rows 192 to 807 and columns 269
    // to 730 stay. Only that window has the colour (90, 150, 210).
    Scene scene;
    // Everything outside the window is 60, so a corner sampled outside it would give
    // normalised(60) and fail the check.
    scene.image.setTo(cv::Scalar(60, 60, 60));
    // Rect(269, 192, 462, 616) covers columns 269 to 730 and rows 192 to 807.
    scene.image(cv::Rect(269, 192, 462, 616)).setTo(cv::Scalar(90, 150, 210));
    const cv::Mat original = scene.image.clone();
    for (int channel : {0, 2}) {
        for (cv::Point corner : kCorners) {
            SCOPED_TRACE(::testing::Message() << "channel " << channel << " at " << corner);
            Spoof spoof = module("input_1_full_blob", channel, corner.x, corner.y);
            float score = 0.f;
            ASSERT_EQ(run(spoof, scene, score), ErrorCode::NO_ERROR);
            // Channel 0 of the blob holds the image's first channel and channel 2 its third, so no
            // channel swap takes place.
            EXPECT_FLOAT_EQ(score, normalised(channel == 0 ? 90 : 210));
        }
    }
    // After all four runs, the scene image must still equal its copy.
    EXPECT_EQ(cv::norm(scene.image, original, cv::NORM_INF), 0) << "the caller's image was written";
}

TEST_F(SpoofTest, FaceInputIsTheSquareAroundTheBox) {
    struct Case {
        const char* name;
        FaceBoxAndLandmarks face;
        cv::Rect square;
    };
    const Case cases[] = {
        // Half side trunc(200 x 0.45) = 90 around the centre (500, 500).
        {"inside", face(400, 400, 600, 600, 510), cv::Rect(410, 410, 180, 180)},
        // 100 x 550 at the left edge: (-97, 253)-(397, 747) loses 98 columns on
        // the left (x0 = 1) and 49 rows at the top and at the bottom.
        {"crossing the left edge", face(100, 225, 200, 775, 530), cv::Rect(1, 302, 396, 396)},
        // 300 x 200 near the top: (365, -25)-(635, 245) keeps only its rows inside the image.
        {"reaching above the image", face(350, 10, 650, 210, 120), cv::Rect(365, 0, 270, 245)},
    };
    for (cv::Point corner : kCorners) {
        // Channel 1 is sampled: the painted square holds 100 there, while the grey background
        // holds 120.
        Spoof spoof = module("input_2_face_blob", 1, corner.x, corner.y);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << corner);
            Scene scene;
            scene.face = c.face;
            // Only the expected square is painted, so both corners of the face blob read 100 only
            // if the blob covers exactly that square.
            scene.image(c.square).setTo(cv::Scalar(70, 100, 130));
            float score = 0.f;
            ASSERT_EQ(run(spoof, scene, score), ErrorCode::NO_ERROR);
            EXPECT_FLOAT_EQ(score, normalised(100));
        }
    }
}

TEST(Spoof, ScaledRectIsNinetyPercentOfTheLongerSideAroundTheCentre) {
    cv::Point_<int> tl, br;
    // The box is 200 wide and 300 tall with centre (200, 250): a half side of trunc(300 * 0.45) =
    // 135 gives (65, 115) and (335, 385).
    getScaledRect(face(100, 100, 300, 400, 0), tl, br);
    EXPECT_EQ(tl, cv::Point_<int>(65, 115));
    EXPECT_EQ(br, cv::Point_<int>(335, 385));
}

TEST(Spoof, ExposureBoundaries) {
    // 100 x 100 images; the face box is the whole image unless given.
    const cv::Scalar dark(49, 50, 50), notDark(50, 50, 50);            // brightness 49 and 50
    const cv::Scalar bright(251, 251, 251), notBright(250, 251, 251);  // channel sums 753 and 752
    struct Case {
        const char* name;
        int darkRows;    // of 100, painted `dark` from the top
        int brightRows;  // of 100, painted `bright` from the bottom
        ErrorCode expected;
    };
    // The dark share fails above 70 % and the bright share at 10 % or more. When both apply, as
    // with 80 % dark and 20 % bright, the dark error is returned.
    const Case cases[] = {
        {"70% dark", 70, 0, ErrorCode::NO_ERROR},     {"71% dark", 71, 0, ErrorCode::TOO_DARK},
        {"9% bright", 0, 9, ErrorCode::NO_ERROR},     {"10% bright", 0, 10, ErrorCode::TOO_BRIGHT},
        {"11% bright", 0, 11, ErrorCode::TOO_BRIGHT}, {"80% dark and the rest bright", 80, 20, ErrorCode::TOO_DARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The background sits just past the relevant threshold, notDark when only dark rows are
        // painted and notBright when bright ones are, so only the painted rows count.
        cv::Mat image(100, 100, CV_8UC3, c.brightRows ? notBright : notDark);
        image.rowRange(0, c.darkRows).setTo(dark);
        image.rowRange(100 - c.brightRows, 100).setTo(bright);
        EXPECT_EQ(Spoof::checkImageExposure(image, face(0, 0, 100, 100, 50)), c.expected);
    }
    // Brightness 40 everywhere.
    EXPECT_EQ(Spoof::checkImageExposure(cv::Mat(50, 80, CV_8UC3, cv::Scalar::all(40)), face(10, 10, 40, 40, 20)),
              ErrorCode::TOO_DARK);
    // Only the face box counts for brightness: 50% bright around a face that is not.
    cv::Mat half(100, 100, CV_8UC3, notBright);
    // The right half is bright. A face over the left half sees none of it, while a face spanning
    // columns 40 to 60 is half bright.
    half.colRange(50, 100).setTo(bright);
    EXPECT_EQ(Spoof::checkImageExposure(half, face(0, 0, 50, 100, 50)), ErrorCode::NO_ERROR);
    EXPECT_EQ(Spoof::checkImageExposure(half, face(40, 0, 60, 100, 50)), ErrorCode::TOO_BRIGHT);
}

TEST(Spoof, ExposureReadsRowsAtTheirStep) {
    // A view into a wider image whose other columns are black: only the view's pixels count.
    cv::Mat wide(100, 300, CV_8UC3, cv::Scalar::all(0));
    wide.colRange(100, 200).setTo(cv::Scalar::all(120));
    // view shares wide's data, so each of its rows starts 300 pixels after the previous one.
    // All-120 pixels give NO_ERROR only if each row is read from its own start.
    const cv::Mat view = wide.colRange(100, 200);
    EXPECT_EQ(Spoof::checkImageExposure(view, face(10, 10, 90, 90, 50)), ErrorCode::NO_ERROR);
}

TEST(Spoof, ExposureRefusesUnusableInput) {
    const cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(120));
    // FAILED is returned for a box past the right edge or left of column 0, a box of zero size, a
    // box under one pixel wide, an empty image and a single-channel image.
    EXPECT_EQ(Spoof::checkImageExposure(image, face(50, 50, 101, 90, 60)), ErrorCode::FAILED);
    EXPECT_EQ(Spoof::checkImageExposure(image, face(-1, 50, 90, 90, 60)), ErrorCode::FAILED);
    EXPECT_EQ(Spoof::checkImageExposure(image, face(50, 50, 50, 50, 50)), ErrorCode::FAILED);
    EXPECT_EQ(Spoof::checkImageExposure(image, face(50, 50, 50.5f, 90, 50)), ErrorCode::FAILED);
    EXPECT_EQ(Spoof::checkImageExposure(cv::Mat(), face(0, 0, 1, 1, 0)), ErrorCode::FAILED);
    EXPECT_EQ(Spoof::checkImageExposure(cv::Mat(100, 100, CV_8UC1, cv::Scalar(9)), face(0, 0, 50, 50, 0)),
              ErrorCode::FAILED);
}

TEST(Spoof, MissingModelNamesItsFileAndDownloadScript) {
    qvtest::TempDir dir;
    EXPECT_EQ(constructionError<Spoof>(dir.path()),
              "Unable to open model file (spoof_v4.qelvaris.enc). Be sure to run download_spoof_v4.sh and "
              "set the modelsPath correctly");
}

TEST(SpoofReal, RealFacesThroughTheGates) {
    const ConfigurationOptions options = modelsAt(realModels());
    FaceLandmark landmark(options, threads(4), quietLogger());
    Liveness liveness(options, threads(4), quietLogger());
    MaskDetector maskDetector(options, threads(4), quietLogger());
    Spoof spoof(options, threads(4), quietLogger());
    struct Case {
        const char* photo;
        ErrorCode expected;
    };
    for (const Case& c : {Case{"faces_single/man_glasses_591x827.jpeg", ErrorCode::NO_ERROR},
                          Case{"conditions/eyeglasses_student_413x551.jpg", ErrorCode::NO_ERROR},
                          Case{"conditions/open_eyes_phone_exif6.jpg", ErrorCode::EXTREME_FACE_ANGLE},  // head turned
                          Case{"conditions/closed_eyes_359x479.jpg", ErrorCode::EYES_CLOSED}}) {
        SCOPED_TRACE(c.photo);
        // The inputs of the gates, as the SDK's spoof operation gathers them.
        const cv::Mat rgb = loadRgb(c.photo);
        const FaceBoxAndLandmarks f = largestFace(rgb);
        float yaw = 0.f, pitch = 0.f, roll = 0.f;
        ASSERT_EQ(FaceRecognizer::estimateHeadOrientation(f, rgb.cols, rgb.rows, yaw, pitch, roll),
                  ErrorCode::NO_ERROR);
        std::array<Point<float>, 106> points;
        ASSERT_EQ(landmark.getFaceLandmarks(rgb, f, points), ErrorCode::NO_ERROR);
        BlinkState blink;
        ASSERT_EQ(liveness.detectBlink(rgb, points, blink), ErrorCode::NO_ERROR);
        MaskLabel mask = MaskLabel::MASK;
        ASSERT_EQ(maskDetector.detectMask(makeChip(alignedChip(rgb, f)), mask), ErrorCode::NO_ERROR);
        float score = -1.f;
        ASSERT_EQ(spoof.detectSpoof(rgb, f, blink, mask, yaw, roll, score), c.expected);
        if (c.expected == ErrorCode::NO_ERROR) {
            EXPECT_GT(score, 0.5f);  // real faces
        }
    }
}

TEST(SpoofReal, ExposureOfRealPhotographs) {
    struct Case {
        const char* photo;
        ErrorCode expected;
    };
    for (const Case& c : {Case{"conditions/dark_candles_922x615.jpg", ErrorCode::TOO_DARK},
                          Case{"conditions/open_eyes_phone_exif6.jpg", ErrorCode::NO_ERROR}}) {
        SCOPED_TRACE(c.photo);
        const cv::Mat rgb = loadRgb(c.photo);
        // On its largest face, a dark photograph must fail the exposure check and a normal one
        // must pass.
        EXPECT_EQ(Spoof::checkImageExposure(rgb, largestFace(rgb)), c.expected);
    }
}

}  // namespace
