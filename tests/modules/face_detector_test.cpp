/*
 * Tests the RetinaFace ncnn engine behind FaceDetector at two levels. First, static Engine helpers
 * are called directly on hand-built inputs: the input geometry derived from image size and
 * smallest face height, anchor generation, proposal decoding from zeroed blobs with a few values
 * set, suppression and the descending sort. Second, whole FaceDetector objects built by the
 * Detector helper run on blank images and photos. These tests check the minimum-height warning,
 * input refusal, score filters, box clamping, concurrent calls and padded rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>

#include "face_recognizer_test_support.h"
#include "modules/face_detector.h"
#include "modules/face_detector_cpu_retinaface_ncnn.h"

using namespace Qelvaris;
using namespace qvtest;
using Engine = FaceDetectorCPURetinafaceNCNN;

namespace {

// Anchors for base size 16, one aspect ratio of 1 and two scales, one row per scale. Each row is a
// square of side 16 * scale (x1 - x0) centred at (8, 8). Scale 2 gives (-8, -8, 24, 24).
ncnn::Mat anchorsFor(float large, float small) {
    ncnn::Mat ratios(1);
    ratios[0] = 1.f;
    ncnn::Mat scales(2);
    scales[0] = large;
    scales[1] = small;
    return Engine::generate_anchors(16, ratios, scales);
}

// Output blobs of one stride over a gridW x gridH grid, all zero.
struct StrideBlobs {
    // Blob layout for two anchors. score has 2 channels per anchor, and the tests put face scores
    // in channels 2 and 3. box has 4 per anchor. landmark has 10 per anchor, an x and a y for each
    // of five points.
    ncnn::Mat score, box, landmark;
    StrideBlobs(int gridW, int gridH) : score(gridW, gridH, 4), box(gridW, gridH, 8), landmark(gridW, gridH, 20) {
        // Zeroed blobs decode every cell to its plain anchor with score 0, so only the entries a
        // test sets can become proposals.
        score.fill(0.f);
        box.fill(0.f);
        landmark.fill(0.f);
    }
};

FaceObject boxAt(float x, float y, float w, float h, float score) {
    FaceObject obj;
    obj.box = cv::Rect_<float>(x, y, w, h);
    obj.score = score;
    return obj;
}

// Exact float comparison of score, corners and the first five landmarks. Any difference in
// detector output counts as a mismatch.
bool sameFaces(std::vector<FaceBoxAndLandmarks> const& a, std::vector<FaceBoxAndLandmarks> const& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].score != b[i].score || a[i].top_left.x != b[i].top_left.x || a[i].top_left.y != b[i].top_left.y ||
            a[i].bottom_right.x != b[i].bottom_right.x || a[i].bottom_right.y != b[i].bottom_right.y) {
            return false;
        }
        for (size_t k = 0; k < 5; k++) {
            if (a[i].landmarks[k].x != b[i].landmarks[k].x || a[i].landmarks[k].y != b[i].landmarks[k].y) return false;
        }
    }
    return true;
}

// log is declared before detector, so the capturing logger exists when the detector is built with
// it. The defaults are a 40-pixel smallest face and BALANCED.
struct Detector {
    ConfigurationOptions options;
    CapturingLogger log;
    std::unique_ptr<FaceDetector> detector;
    explicit Detector(int smallestFaceHeight = 40, FaceDetectionFilter filter = FaceDetectionFilter::BALANCED) {
        options.smallest_face_height = smallestFaceHeight;
        options.fd_filter = filter;
        detector = std::make_unique<FaceDetector>(options, threads(1), log.logger);
    }
    std::vector<FaceBoxAndLandmarks> detect(cv::Mat const& image) {
        std::vector<FaceBoxAndLandmarks> faces;
        EXPECT_EQ(detector->detectFaces(image, faces), ErrorCode::NO_ERROR);
        return faces;
    }
};

}  // namespace

TEST(FaceDetectorGeometry, ScaleFollowsSmallestFaceHeight) {
    struct Case {
        int rows, cols, smallestFaceHeight;
        int faceHeight, width, height;
        double scale;
    };
    const Case cases[] = {
        {720, 1280, 40, 40, 512, 288, 2.5},      // the requested height becomes 16 network pixels
        {480, 640, -1, 16, 640, 480, 1.0},       // dynamic: rows / 32 = 15, raised to 16
        {1080, 1920, -1, 33, 930, 523, 2.0625},  // dynamic: rows / 32 = 33
        {20, 30, 40, 20, 24, 16, 1.25},          // capped by the shorter side
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " at " +
                     std::to_string(c.smallestFaceHeight));
        // Sizes are truncated. In the third case, 1920 / 2.0625 = 930.9 becomes 930 and 1080 /
        // 2.0625 = 523.6 becomes 523.
        const Engine::InputGeometry g = Engine::inputGeometry(c.rows, c.cols, c.smallestFaceHeight);
        EXPECT_EQ(g.faceHeight, c.faceHeight);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_DOUBLE_EQ(g.scale, c.scale);
    }
}

// Every row spans 16 * scale and is centred at (8, 8). Scale 32 gives -248 to 264, a span of 512.
TEST(FaceDetectorGeometry, AnchorsOfTheThreeStrides) {
    const struct {
        float large, small;
        float expected[2][4];
    } strides[] = {
        {32, 16, {{-248, -248, 264, 264}, {-120, -120, 136, 136}}},
        {8, 4, {{-56, -56, 72, 72}, {-24, -24, 40, 40}}},
        {2, 1, {{-8, -8, 24, 24}, {0, 0, 16, 16}}},
    };
    for (auto const& s : strides) {
        const ncnn::Mat anchors = anchorsFor(s.large, s.small);
        ASSERT_EQ(anchors.w, 4);
        ASSERT_EQ(anchors.h, 2);
        for (int q = 0; q < 2; q++) {
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(anchors.row(q)[k], s.expected[q][k]) << "scale " << s.large << " anchor " << q;
            }
        }
    }
}

TEST(FaceDetectorProposals, DecodesBoxesAndLandmarksAndKeepsScoresEqualToTheThreshold) {
    const ncnn::Mat anchors = anchorsFor(2, 1);  // stride 8: sides 32 and 16
    StrideBlobs blobs(2, 1);
    const float threshold = 0.722f;
    blobs.score.channel(3)[0] = threshold;                       // anchor 1, cell (0, 0): kept
    blobs.score.channel(3)[1] = std::nextafter(threshold, 0.f);  // anchor 1, cell (0, 1): dropped
    blobs.score.channel(2)[1] = 0.9f;                            // anchor 0, cell (0, 1): kept
    blobs.landmark.channel(10)[0] = 0.5f;                        // anchor 1, landmark 0 x offset
    blobs.landmark.channel(11)[0] = -0.25f;                      // anchor 1, landmark 0 y offset
    blobs.box.channel(2)[1] = std::log(2.f);                     // anchor 0, cell (0, 1): width doubled

    std::vector<FaceObject> proposals;
    // Stride 8. Scale 2.0 converts network pixels to image pixels. A minimum height of -1 keeps
    // boxes of any height.
    Engine::generate_proposals(anchors, 8, blobs.score, blobs.box, blobs.landmark, threshold, proposals, 2.0, -1.f);
    // The proposal one float step below the threshold is dropped, so the threshold is inclusive.
    ASSERT_EQ(proposals.size(), 2u);

    // Proposals come anchor by anchor: anchor 0 first.
    const FaceObject& wide = proposals[0];
    EXPECT_FLOAT_EQ(wide.score, 0.9f);
    // Anchor (-8, -8, 24, 24) moved by one stride: centre (16, 8); width 64, height 32; x1 - x0 + 1.
    EXPECT_NEAR(wide.box.x, (16 - 32) * 2.f, 1e-3);
    EXPECT_NEAR(wide.box.y, (8 - 16) * 2.f, 1e-3);
    EXPECT_NEAR(wide.box.width, 65 * 2.f, 1e-3);
    EXPECT_NEAR(wide.box.height, 33 * 2.f, 1e-3);

    const FaceObject& small = proposals[1];
    // Exact equality: the score passes through undecoded.
    EXPECT_EQ(small.score, threshold);
    EXPECT_FLOAT_EQ(small.box.x, 0.f);
    EXPECT_FLOAT_EQ(small.box.width, 17 * 2.f);
    // Landmarks: centre + (side + 1) x offset, no variance factor.
    EXPECT_FLOAT_EQ(small.landmarks[0].x, (8 + 17 * 0.5f) * 2.f);
    EXPECT_FLOAT_EQ(small.landmarks[0].y, (8 - 17 * 0.25f) * 2.f);
    // Landmark 1 has zero offsets, so it sits at the anchor centre: 8 * 2 = 16.
    EXPECT_FLOAT_EQ(small.landmarks[1].x, 8 * 2.f);
}

// The box is 17 network pixels high, 34 at scale 2. A minimum of 34 drops it and 33.99 keeps it,
// so a box must be strictly taller than the minimum.
TEST(FaceDetectorProposals, MinimumHeightIsStrict) {
    const ncnn::Mat anchors = anchorsFor(2, 1);
    StrideBlobs blobs(1, 1);
    blobs.score.channel(3)[0] = 1.f;  // anchor 1: box height 17 network pixels, 34 image pixels at scale 2
    for (auto [minHeight, expected] : {std::pair{34.f, 0u}, {33.99f, 1u}, {-1.f, 1u}}) {
        std::vector<FaceObject> proposals;
        Engine::generate_proposals(anchors, 8, blobs.score, blobs.box, blobs.landmark, 0.5f, proposals, 2.0, minHeight);
        EXPECT_EQ(proposals.size(), expected) << "minimum height " << minHeight;
    }
}

// The candidate is kept while its IoU is at most 0.4. Width 4 gives 40 / 100 = 0.4 and is kept.
// Widths 4.1 and 10 give 0.41 and 1 and are dropped. Width 0 gives 0 and is kept.
TEST(FaceDetectorSuppression, OverlapOfExactlyTheThresholdIsKept) {
    // Each candidate lies inside the 10 x 10 face, so its IoU is its area / 100.
    const struct {
        float width;
        bool kept;
    } cases[] = {{4.f, true}, {4.1f, false}, {10.f, false}, {0.f, true}};
    for (auto const& c : cases) {
        const std::vector<FaceObject> proposals = {boxAt(0, 0, 10, 10, 0.9f), boxAt(0, 0, c.width, 10, 0.8f)};
        // picked starts with a junk entry. The expected lists have no 42, so the output is cleared
        // before filling.
        std::vector<int> picked = {42};
        Engine::nms_sorted_bboxes(proposals, picked, 0.4f);
        EXPECT_EQ(picked, c.kept ? std::vector<int>({0, 1}) : std::vector<int>({0})) << "width " << c.width;
    }
}

TEST(FaceDetectorSuppression, ComparesOnlyWithKeptFaces) {
    // b overlaps a and is dropped; c overlaps only b, so it stays.
    const std::vector<FaceObject> proposals = {boxAt(0, 0, 10, 10, 0.9f), boxAt(3, 0, 10, 10, 0.8f),
                                               boxAt(9, 0, 10, 10, 0.7f), boxAt(100, 100, 5, 5, 0.6f)};
    std::vector<int> picked;
    // IoU(a, b) = 70 / 130 ≈ 0.54, so b is dropped. IoU(a, c) = 10 / 190 ≈ 0.05, and d overlaps
    // nothing.
    Engine::nms_sorted_bboxes(proposals, picked, 0.4f);
    EXPECT_EQ(picked, std::vector<int>({0, 2, 3}));
}

// Only score sequences are compared, because the order among equal scores is not pinned down.
// Sizes 0 and 1 cover the trivial inputs, and the fixed seed repeats the same data on every run.
TEST(FaceDetectorSort, OrdersByDescendingScore) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(0, 20);  // many equal scores
    for (size_t n : {0u, 1u, 2u, 37u, 1000u}) {
        std::vector<FaceObject> proposals;
        for (size_t i = 0; i < n; i++) proposals.push_back(boxAt(float(i), 0, 1, 1, level(rng) / 20.f));
        std::vector<float> expected;
        for (auto const& p : proposals) expected.push_back(p.score);
        std::sort(expected.rbegin(), expected.rend());
        Engine::qsort_descent_inplace(proposals);
        std::vector<float> sorted;
        for (auto const& p : proposals) sorted.push_back(p.score);
        EXPECT_EQ(sorted, expected) << n << " proposals";
    }
}

// Heights 10, 0 and -5 each log the warning and detect exactly as 16 does. 16 and -1 log nothing;
// -1 selects the dynamic height.
TEST(FaceDetector, SmallestFaceHeightBelow16WarnsAndUses16) {
    const cv::Mat image = loadRgb("groups/graduation_small_faces_640x480.jpg");
    const auto at16 = Detector(16).detect(image);
    for (int height : {10, 0, -5}) {
        Detector d(height);
        EXPECT_NE(d.log.lines().find(
                      "warning smallestFaceHeight must be at least 16 pixels. Using smallestFaceHeight of 16 instead"),
                  std::string::npos)
            << height;
        EXPECT_TRUE(sameFaces(d.detect(image), at16)) << height;
    }
    for (int height : {16, -1}) {
        Detector d(height);
        EXPECT_EQ(d.log.lines(), "") << height;
    }
}

// A short side of 19 in either direction is refused without a log line and without touching the
// caller's list, which keeps its size 3 and score 0.5.
TEST(FaceDetector, RefusesImagesWithAShortSideBelow20Pixels) {
    Detector d;
    std::vector<FaceBoxAndLandmarks> faces(3);
    faces[0].score = 0.5f;
    EXPECT_EQ(d.detector->detectFaces(cv::Mat(19, 640, CV_8UC3, cv::Scalar::all(128)), faces), ErrorCode::FAILED);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[0].score, 0.5f);
    EXPECT_EQ(d.detector->detectFaces(cv::Mat(640, 19, CV_8UC3, cv::Scalar::all(128)), faces), ErrorCode::FAILED);
    EXPECT_EQ(d.log.lines(), "");

    // 20 x 20 is processed, and the caller's list is replaced.
    EXPECT_EQ(d.detector->detectFaces(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(128)), faces), ErrorCode::NO_ERROR);
    EXPECT_TRUE(faces.empty());
}

// Only 8-bit three-channel images are accepted. Single-channel bytes and three-channel floats both
// fail.
TEST(FaceDetector, RefusesImagesThatAreNotThreeChannelBytes) {
    Detector d;
    std::vector<FaceBoxAndLandmarks> faces;
    EXPECT_EQ(d.detector->detectFaces(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0)), faces), ErrorCode::FAILED);
    EXPECT_EQ(d.detector->detectFaces(cv::Mat(100, 100, CV_32FC3, cv::Scalar::all(0)), faces), ErrorCode::FAILED);
}

// 0.722 is the BALANCED threshold used in the filter test below. Every landmark must lie within
// the box, edges included.
TEST(FaceDetectorPhotos, EverySingleFacePhotoGivesOneWellFormedFace) {
    // Face height taken from each image: the 76-pixel crops are then seen at full size.
    Detector d(-1);
    for (const char* file : {"alex_lacamoire_1548x1024.jpg", "graham_norton_394x285.jpg", "iu_750x750.jpg",
                             "lin_manuel_miranda_704x612.png", "man_glasses_591x827.jpeg", "small_face1_76x73.jpg",
                             "small_face2_76x73.jpg", "woman_no_glasses_256.jpg"}) {
        SCOPED_TRACE(file);
        const cv::Mat image = loadRgb(std::string("faces_single/") + file);
        const auto faces = d.detect(image);
        ASSERT_EQ(faces.size(), 1u);
        const FaceBoxAndLandmarks& f = faces[0];
        ASSERT_EQ(f.landmarks.size(), 5u);
        EXPECT_GE(f.score, 0.722f);
        for (auto const& p : f.landmarks) {
            EXPECT_GE(p.x, f.top_left.x);
            EXPECT_LE(p.x, f.bottom_right.x);
            EXPECT_GE(p.y, f.top_left.y);
            EXPECT_LE(p.y, f.bottom_right.y);
        }
        // Subject's right eye and mouth corner are on the image's left; the nose lies between eyes and mouth.
        auto const& lm = f.landmarks;
        EXPECT_LT(lm[0].x, lm[1].x);
        EXPECT_LT(lm[3].x, lm[4].x);
        EXPECT_GT(lm[2].y, std::max(lm[0].y, lm[1].y));
        EXPECT_LT(lm[2].y, std::min(lm[3].y, lm[4].y));
    }
}

TEST(FaceDetectorPhotos, TablePhotoGivesSixFacesSortedByScore) {
    Detector d;
    const auto faces = d.detect(loadRgb("groups/friends_cast_t1_1280x886.jpg"));
    ASSERT_EQ(faces.size(), 6u);
    // Scores must be non-increasing down the list.
    for (size_t i = 1; i < faces.size(); i++) EXPECT_GE(faces[i - 1].score, faces[i].score);
}

TEST(FaceDetectorPhotos, DynamicHeightFindsTheSmallFacesOfAGroup) {
    const cv::Mat image = loadRgb("groups/graduation_small_faces_640x480.jpg");
    const size_t at40 = Detector(40).detect(image).size();
    // Dynamic height here is 480 / 32 = 15, raised to 16, which is far below 40. This lets smaller
    // faces through.
    const size_t dynamic = Detector(-1).detect(image).size();
    EXPECT_GE(dynamic, 15u);
    EXPECT_GT(dynamic, at40);
}

TEST(FaceDetectorPhotos, ScoresRespectTheFilterAndUnknownFiltersActAsUnfiltered) {
    const cv::Mat image = loadRgb("groups/graduation_small_faces_640x480.jpg");
    const struct {
        FaceDetectionFilter filter;
        float threshold;
    } filters[] = {{FaceDetectionFilter::HIGH_RECALL, 0.15f},
                   {FaceDetectionFilter::HIGH_PRECISION, 0.89f},
                   {FaceDetectionFilter::BALANCED, 0.722f},
                   {FaceDetectionFilter::UNFILTERED, 0.01f}};
    size_t previousCount = 0;
    // Ordered HIGH_PRECISION, BALANCED, HIGH_RECALL, UNFILTERED, so each pass should find at least
    // as many faces as the one before.
    for (auto const& f : {filters[1], filters[2], filters[0], filters[3]}) {  // rising recall
        const auto faces = Detector(-1, f.filter).detect(image);
        EXPECT_GE(faces.size(), previousCount);
        previousCount = faces.size();
        for (auto const& face : faces) EXPECT_GE(face.score, f.threshold);
    }
    // 7 names no filter value, and it must give exactly the UNFILTERED result.
    EXPECT_TRUE(sameFaces(Detector(-1, static_cast<FaceDetectionFilter>(7)).detect(image),
                          Detector(-1, FaceDetectionFilter::UNFILTERED).detect(image)));
}

TEST(FaceDetectorPhotos, BoxesAreClampedToTheImageButLandmarksAreNot) {
    // Cut a portrait just right of the subject's right eye: the box meets the left border, the eye lies outside.
    Detector d;
    const cv::Mat full = loadRgb("faces_single/woman_no_glasses_256.jpg");
    const auto whole = d.detect(full);
    ASSERT_EQ(whole.size(), 1u);
    auto const& eyes = whole[0].landmarks;
    // The cut lies 30% of the way from eye 0 to eye 1, so eye 0 falls left of column 0 in the
    // crop. clone makes the crop a separate, continuous image.
    const int cut = static_cast<int>(eyes[0].x + 0.3f * (eyes[1].x - eyes[0].x));
    const cv::Mat right = full.colRange(cut, full.cols).clone();
    const auto faces = d.detect(right);
    ASSERT_FALSE(faces.empty());
    const FaceBoxAndLandmarks& f = faces[0];
    EXPECT_EQ(f.top_left.x, 0.f);
    EXPECT_GE(f.top_left.y, 0.f);
    EXPECT_LE(f.bottom_right.x, right.cols - 1.f);
    EXPECT_LE(f.bottom_right.y, right.rows - 1.f);
    EXPECT_LT(f.landmarks[0].x, 0.f);
}

// One detector is shared by eight concurrent calls, two rounds of the four images. Run i is
// compared with sequential[i % 4]. The futures are consumed in this scope, so the captured
// references to d and image stay valid.
TEST(FaceDetectorPhotos, ConcurrentDetectionEqualsSequential) {
    Detector d(-1);
    const std::vector<cv::Mat> images = {
        loadRgb("groups/friends_cast_t1_1280x886.jpg"), loadRgb("groups/graduation_small_faces_640x480.jpg"),
        loadRgb("faces_single/iu_750x750.jpg"), loadRgb("identity_pairs/mixed_person_3_and_4.jpg")};
    std::vector<std::vector<FaceBoxAndLandmarks>> sequential;
    for (auto const& image : images) sequential.push_back(d.detect(image));

    std::vector<std::future<std::vector<FaceBoxAndLandmarks>>> runs;
    for (int round = 0; round < 2; round++) {
        for (auto const& image : images) {
            runs.push_back(std::async(std::launch::async, [&d, &image] {
                std::vector<FaceBoxAndLandmarks> faces;
                d.detector->detectFaces(image, faces);
                return faces;
            }));
        }
    }
    for (size_t i = 0; i < runs.size(); i++) {
        EXPECT_TRUE(sameFaces(runs[i].get(), sequential[i % images.size()])) << "run " << i;
    }
}

// The view keeps the original columns but has a row step 13 pixels longer than its width. A
// detector that read rows as packed would see shifted data.
TEST(FaceDetectorPhotos, ReadsImagesWithPaddedRows) {
    Detector d;
    const cv::Mat packed = loadRgb("faces_single/graham_norton_394x285.jpg");
    cv::Mat wider(packed.rows, packed.cols + 13, CV_8UC3, cv::Scalar::all(0));
    packed.copyTo(wider.colRange(0, packed.cols));
    EXPECT_TRUE(sameFaces(d.detect(wider.colRange(0, packed.cols)), d.detect(packed)));
}
