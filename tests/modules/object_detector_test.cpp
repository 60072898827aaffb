// Object detector: decoding of hand-built head blobs, sorting, suppression,
// letterbox geometry end to end, label names, drawing, and the real network
// on photographs.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/object_detector.h"
#include "modules/object_detector_cpu.h"
#include "sdk/image.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/settings.h"
#include "tests/common/tiny_network.h"

using namespace Qelvaris;
using Object = ObjectDetectorCPU::Object;
using qvtest::threads;

namespace {

// Packed 3-byte pixels, every byte set to value; the Image takes over the buffer through assign.
std::shared_ptr<Image> makeImage(uint32_t width, uint32_t height, uint8_t value) {
    const size_t size = static_cast<size_t>(width) * height * 3;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size]);
    std::memset(pixels.get(), value, size);
    auto image = std::make_shared<Image>();
    image->assign(std::move(pixels), width, height);
    return image;
}

// One head blob of 3 anchors: channels q * (5 + K) + (tx, ty, tw, th, objectness, K class scores).
struct Head {
    // values holds the blob channel by channel, each channel h rows of w. The constructor sets
    // every objectness logit to -20, whose sigmoid is about 2e-9, so only lit cells pass a
    // threshold.
    int w, h, classes;
    std::vector<float> values;
    Head(int w_, int h_, int classes_ = NUM_OBJECT_LABELS)
        : w(w_), h(h_), classes(classes_), values(static_cast<size_t>(channels()) * w_ * h_, 0.f) {
        for (int q = 0; q < 3; ++q)
            std::fill_n(&at(q * (5 + classes) + 4, 0, 0), static_cast<size_t>(w) * h, -20.f);  // nothing there
    }
    int channels() const { return 3 * (5 + classes); }
    float& at(int c, int i, int j) { return values[(static_cast<size_t>(c) * h + i) * w + j]; }
    // Lights anchor q at row i, column j: box offsets 0, the class logit 5.
    void light(int q, int i, int j, int label, float objectness) {
        at(q * (5 + classes) + 4, i, j) = objectness;
        at(q * (5 + classes) + 5 + label, i, j) = 5.f;
    }
    // ncnn pads each channel of a Mat to an aligned step, so the planes are copied one at a time,
    // not the whole buffer at once.
    ncnn::Mat mat() {
        ncnn::Mat m(w, h, channels());
        for (int c = 0; c < channels(); ++c)
            std::copy_n(&at(c, 0, 0), static_cast<size_t>(w) * h, static_cast<float*>(m.channel(c).data));
        return m;
    }
};

// A detection "network" whose heads "out0".."out2" are the given blobs, whatever the input.
void writeHeadsModel(const std::string& dir, const std::vector<Head>& heads) {
    // MemoryData layers put out their stored blob whatever the input, so the heads are the same
    // for every image size. The values are written raw in layer order, as each MemoryData reads
    // them.
    std::vector<std::string> layers{"Input in0 0 1 in0"};
    qvtest::Weights weights;
    for (size_t n = 0; n < heads.size(); ++n) {
        const Head& head = heads[n];
        layers.push_back("MemoryData head" + std::to_string(n) + " 0 1 out" + std::to_string(n) +
                         " 0=" + std::to_string(head.w) + " 1=" + std::to_string(head.h) +
                         " 2=" + std::to_string(head.channels()));
        weights.raw(head.values);
    }
    qvtest::writePair(dir, "object_detector_cpu_v2", qvtest::paramText(layers), weights);
}

ConfigurationOptions optionsFor(const std::string& dir, ObjectDetectionModel model) {
    ConfigurationOptions options;
    options.models_path = dir;
    options.obj_model = model;
    return options;
}

struct Corners {
    float x0, y0, x1, y1;
};

// Right and bottom are checked as top_left plus width and height.
void expectBox(const BoundingBox& box, ObjectLabel label, const Corners& c, float tolerance) {
    EXPECT_EQ(box.label, label);
    EXPECT_NEAR(box.top_left.x, c.x0, tolerance);
    EXPECT_NEAR(box.top_left.y, c.y0, tolerance);
    EXPECT_NEAR(box.top_left.x + box.width, c.x1, tolerance);
    EXPECT_NEAR(box.top_left.y + box.height, c.y1, tolerance);
}

}  // namespace

// --- decoding, sorting and suppression ----------------------------------------

TEST(ObjectDetectorDecode, LitCellsBecomeBoxesInInputPixels) {
    // Two classes give 7 channels per anchor, channel q x 7 + k. Decoding gives cx = (j - 0.5 + 2
    // sigmoid(tx)) x stride and width = 4 sigmoid(tw)^2 x anchor width, likewise for y. The anchor
    // array holds width and height pairs for anchors 0 to 2.
    Head head(4, 3, 2);
    head.light(1, 2, 3, 1, 10.f);
    head.at(1 * 7 + 0, 2, 3) = 1.f;   // tx
    head.at(1 * 7 + 2, 2, 3) = -1.f;  // tw
    head.at(1 * 7 + 5, 2, 3) = 5.f;   // class 0 ties class 1: the lower index wins
    head.at(4, 0, 0) = 0.f;           // anchor 0, objectness 0.5 x class 0.5 = 0.25 exactly
    ncnn::Mat anchors(6);
    const float sizes[] = {10.f, 20.f, 30.f, 40.f, 50.f, 60.f};
    std::copy(std::begin(sizes), std::end(sizes), static_cast<float*>(anchors.data));

    std::vector<Object> objects(1);  // appended to, not replaced
    ObjectDetectorCPU::generate_proposals(anchors, 8, ncnn::Mat(), head.mat(), 0.25f, objects);
    ASSERT_EQ(objects.size(), 3u);

    const Object& edge = objects[1];  // anchor order first: anchor 0 before anchor 1
    EXPECT_EQ(edge.prob, 0.25f);
    EXPECT_EQ(edge.label, 0);
    // Anchor 0 at (0, 0) with zero offsets: cx = (0 - 0.5 + 1) x 8 = 4 and width 4 x 0.25 x 10 =
    // 10, so x = 4 - 5 = -1; boxes may start left of the input.
    EXPECT_FLOAT_EQ(edge.x, (0 - 0.5f + 1.f) * 8 - 5.f);
    EXPECT_FLOAT_EQ(edge.width, 10.f);
    EXPECT_FLOAT_EQ(edge.height, 20.f);

    const Object& lit = objects[2];
    const float sx = 1.f / (1.f + std::exp(-1.f));
    const float sw = 1.f / (1.f + std::exp(1.f));
    const float cx = (3 - 0.5f + 2 * sx) * 8;
    const float cy = (2 - 0.5f + 1.f) * 8;
    // tw = -1 shrinks the width to 4 x sigmoid(-1)^2 x 30, about 8.7, while th = 0 keeps anchor
    // 1's height of 40.
    const float pw = static_cast<float>(4.0 * sw * sw * 30.0);
    EXPECT_EQ(lit.label, 0);
    // Probability is sigmoid(objectness) x sigmoid(class score), about 0.99995 x 0.9933.
    EXPECT_NEAR(lit.prob, 1.f / (1.f + std::exp(-10.f)) * (1.f / (1.f + std::exp(-5.f))), 1e-6);
    EXPECT_NEAR(lit.x, cx - pw / 2, 1e-4);
    EXPECT_NEAR(lit.width, pw, 1e-4);
    EXPECT_NEAR(lit.y, cy - 20.f, 1e-4);
    EXPECT_NEAR(lit.height, 40.f, 1e-4);

    // Just below the threshold nothing is added.
    std::vector<Object> none;
    // With the threshold a hair above 0.25 the anchor-0 proposal drops and only the lit one is
    // added, so a probability equal to the threshold passes.
    ObjectDetectorCPU::generate_proposals(anchors, 8, ncnn::Mat(), head.mat(), 0.2500001f, none);
    EXPECT_EQ(none.size(), 1u);
}

TEST(ObjectDetectorDecode, MalformedHeadsAddNothing) {
    ncnn::Mat anchors(6);
    anchors.fill(10.f);
    std::vector<Object> objects;
    // Three channels cannot hold three anchors of 5 + K values, and an empty anchor Mat has no
    // sizes; both calls must leave objects empty.
    ncnn::Mat tooFewChannels(4, 4, 3);
    tooFewChannels.fill(50.f);
    ObjectDetectorCPU::generate_proposals(anchors, 8, ncnn::Mat(), tooFewChannels, 0.25f, objects);
    ObjectDetectorCPU::generate_proposals(ncnn::Mat(), 8, ncnn::Mat(), Head(4, 4).mat(), 0.25f, objects);
    EXPECT_TRUE(objects.empty());
}

TEST(ObjectDetectorDecode, QuicksortOrdersByDescendingProbability) {
    // Every fifth probability is 0.5, so there are ties. Labels carry the first indices, and
    // sorting them back to 0..n-1 shows the result is a permutation with nothing lost or doubled.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0.f, 1.f);
    // Sizes from empty to 20000 cover the trivial cases and deep partitions.
    for (size_t n : {0u, 1u, 2u, 17u, 1000u, 20000u}) {
        std::vector<Object> objects(n);
        for (size_t k = 0; k < n; ++k) {
            objects[k].prob = k % 5 == 0 ? 0.5f : dist(rng);  // with repeated values
            objects[k].label = static_cast<int>(k);
        }
        std::vector<float> expected;
        for (const auto& o : objects) expected.push_back(o.prob);
        std::sort(expected.rbegin(), expected.rend());
        ObjectDetectorCPU::qsort_descent_inplace(objects);
        std::vector<float> got;
        std::vector<int> labels;
        for (const auto& o : objects) {
            got.push_back(o.prob);
            labels.push_back(o.label);
        }
        EXPECT_EQ(got, expected) << n;
        std::sort(labels.begin(), labels.end());
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(labels[k], static_cast<int>(k));  // a permutation
    }
}

TEST(ObjectDetectorDecode, SuppressionIgnoresLabelsAndIsStrict) {
    struct Case {
        const char* what;
        Object second;
        std::vector<int> picked;
    };
    // Fields here are x, y, width, height, label, prob. Against the 50 x 1 first box, a 23-wide
    // overlap has IoU 23 / 50 = 0.46 and is dropped whatever its class. 22.5 gives exactly 0.45
    // and is kept, so only IoU above the threshold suppresses. picked starts with a stale 42,
    // which must be cleared.
    const Object first{0.f, 0.f, 50.f, 1.f, 0, 0.9f};
    const Case cases[] = {
        {"IoU 0.46, same class", {0.f, 0.f, 23.f, 1.f, 0, 0.8f}, {0}},
        {"IoU 0.46, other class", {0.f, 0.f, 23.f, 1.f, 7, 0.8f}, {0}},
        {"IoU 0.45 exactly", {0.f, 0.f, 22.5f, 1.f, 0, 0.8f}, {0, 1}},
        {"edges touch", {50.f, 0.f, 10.f, 1.f, 0, 0.8f}, {0, 1}},
        {"apart", {0.f, 5.f, 50.f, 1.f, 0, 0.8f}, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<int> picked{42};
        ObjectDetectorCPU::nms_sorted_bboxes({first, c.second}, picked, 0.45f);
        EXPECT_EQ(picked, c.picked) << c.what;
    }
    // A box suppressed by a kept one cannot suppress a third.
    const std::vector<Object> chain{
        {0.f, 0.f, 10.f, 1.f, 0, 0.9f}, {3.f, 0.f, 10.f, 1.f, 1, 0.8f}, {6.f, 0.f, 10.f, 1.f, 2, 0.7f}};
    std::vector<int> picked;
    // Spans [0, 10], [3, 13] and [6, 16]: the second overlaps the first by 7 / 13, about 0.54, and
    // is dropped. The third overlaps the first by only 4 / 16 = 0.25, and the dropped second is
    // not compared, so it stays.
    ObjectDetectorCPU::nms_sorted_bboxes(chain, picked, 0.45f);
    EXPECT_EQ(picked, (std::vector<int>{0, 2}));
}

// --- the whole detection on a network with hand-built heads ---------------------

namespace {

// Heads of a 640 x 384 input; four lit cells, their boxes in input pixels.
std::vector<Head> litHeads() {
    // Strides 8, 16 and 32 give these grids for a 640 x 384 input.
    std::vector<Head> heads{Head(80, 48), Head(40, 24), Head(20, 12)};
    heads[0].light(0, 10, 20, 2, 3.f);    // car, anchor 12x16 at (164, 84)
    heads[1].light(2, 5, 7, 16, 1.f);     // dog, anchor 72x146 at (120, 88)
    heads[2].light(1, 3, 12, 0, 0.f);     // person, anchor 192x243 at (400, 112)
    heads[2].light(2, 11, 19, 5, -0.5f);  // bus, anchor 459x401 at (624, 368): past the corner
    return heads;
}
const Corners kLitBoxes[] = {{158.f, 76.f, 170.f, 92.f},
                             {84.f, 15.f, 156.f, 161.f},
                             {304.f, -9.5f, 496.f, 233.5f},
                             {394.5f, 167.5f, 853.5f, 568.5f}};
const ObjectLabel kLitLabels[] = {ObjectLabel::CAR, ObjectLabel::DOG, ObjectLabel::PERSON, ObjectLabel::BUS};

}  // namespace

class ObjectDetectorHeads : public ::testing::Test {
  protected:
    // The model is written once for the whole suite into a static directory that outlives every
    // test and is deleted at the end.
    static void SetUpTestSuite() {
        tempDir = new qvtest::TempDir;
        dir = tempDir->path();
        writeHeadsModel(dir, litHeads());
    }
    static void TearDownTestSuite() {
        delete tempDir;
        tempDir = nullptr;
    }
    static qvtest::TempDir* tempDir;
    static std::string dir;
    std::shared_ptr<spdlog::logger> logger = qvtest::quietLogger();
};
qvtest::TempDir* ObjectDetectorHeads::tempDir = nullptr;
std::string ObjectDetectorHeads::dir;

TEST_F(ObjectDetectorHeads, BoxesComeBackInImagePixelsAfterUnpadding) {
    struct Case {
        uint32_t w, h;
        ObjectDetectionModel model;
        float left, top, inv;  // letterbox border and input-to-image factor
    };
    // Each image coordinate is (input coordinate - border) x inv, clamped to the image. At FAST,
    // 1920 x 1080 shrinks by 3 to 640 x 360 with 12 rows of border above. At ACCURATE the factor
    // is 1.5 and the border 24, and 720 x 1280 gets 12 columns on the left instead.
    const Case cases[] = {
        {1920, 1080, ObjectDetectionModel::FAST, 0.f, 12.f, 3.f},
        {1920, 1080, ObjectDetectionModel::ACCURATE, 0.f, 24.f, 1.5f},
        {720, 1280, ObjectDetectionModel::FAST, 12.f, 0.f, 2.f},
        {641, 480, ObjectDetectionModel::FAST, 0.f, 16.f, 641.f / 640.f},
        {1000, 1000, ObjectDetectionModel::ACCURATE, 0.f, 0.f, 1000.f / 1280.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ObjectDetectorCPU detector(optionsFor(dir, c.model), threads(2), logger);
        std::vector<BoundingBox> boxes(9);  // stale entries are replaced
        ASSERT_EQ(detector.detectObjects(makeImage(c.w, c.h, 40), boxes), ErrorCode::NO_ERROR);
        ASSERT_EQ(boxes.size(), 4u);
        for (size_t n = 0; n < 4; ++n) {
            const Corners& in = kLitBoxes[n];
            const auto toImage = [](float v, float pad, float inv, float limit) {
                return std::clamp((v - pad) * inv, 0.f, limit);
            };
            const float maxX = static_cast<float>(c.w - 1);
            const float maxY = static_cast<float>(c.h - 1);
            expectBox(boxes[n], kLitLabels[n],
                      {toImage(in.x0, c.left, c.inv, maxX), toImage(in.y0, c.top, c.inv, maxY),
                       toImage(in.x1, c.left, c.inv, maxX), toImage(in.y1, c.top, c.inv, maxY)},
                      0.01f);
            if (n > 0) {
                // Distinct objectness values leave no ties, so the order is strictly falling.
                EXPECT_GT(boxes[n - 1].probability, boxes[n].probability);
            }
        }
    }
    // Spot values for 1920 x 1080 at FAST: the person's top and the bus's far corner are clamped.
    ObjectDetectorCPU detector(optionsFor(dir, ObjectDetectionModel::FAST), threads(2), logger);
    std::vector<BoundingBox> boxes;
    detector.detectObjects(makeImage(1920, 1080, 40), boxes);
    ASSERT_EQ(boxes.size(), 4u);
    // Car: x0 = (158 - 0) x 3 = 474, y0 = (76 - 12) x 3 = 192. Person top (-9.5 - 12) x 3 is
    // negative and clamps to 0; bus right 853.5 x 3 = 2560.5 clamps to 1919.
    expectBox(boxes[0], ObjectLabel::CAR, {474.f, 192.f, 510.f, 240.f}, 0.01f);
    expectBox(boxes[2], ObjectLabel::PERSON, {912.f, 0.f, 1488.f, 664.5f}, 0.01f);
    expectBox(boxes[3], ObjectLabel::BUS, {1183.5f, 466.5f, 1919.f, 1079.f}, 0.01f);
    // sigmoid(3) x sigmoid(5) for the car.
    EXPECT_NEAR(boxes[0].probability, 0.9526f * 0.99331f, 1e-4);
}

// Each head reads one pixel of the network input and encodes it in its single
// box: R in the centre's x, G in its y, B in the class score, so the input the
// detector builds can be read back from the boxes.
TEST(ObjectDetectorInput, LetterboxedRgbScaledToUnitRange) {
    const qvtest::TempDir dir;
    const int probeRows[] = {5, 100, 380};  // top border, picture, bottom border of a 640 x 384 input
    std::vector<std::string> layers{"Input in0 0 1 in0", "Split split 1 3 in0 in0_0 in0_1 in0_2"};
    qvtest::Weights weights;
    for (int n = 0; n < 3; ++n) {
        const std::string k = std::to_string(n);
        // Crop cuts out one pixel, column 5 of the probe row, with all three channels. The 1 x 1
        // convolution turns it into a 1 x 1 head of 18 channels: three anchors of one class each.
        layers.push_back("Crop probe" + k + " 1 1 in0_" + k + " px" + k + " 0=5 1=" + std::to_string(probeRows[n]) +
                         " 2=0 3=1 4=1 5=3");
        layers.push_back("Convolution head" + k + " 1 1 px" + k + " out" + k + " 0=18 1=1 5=1 6=54");
        std::vector<float> kernel(18 * 3, 0.f);  // [output][input]
        std::vector<float> bias(18, 0.f);
        kernel[0 * 3 + 0] = 1.f;  // tx = R
        kernel[1 * 3 + 1] = 1.f;  // ty = G
        kernel[5 * 3 + 2] = 1.f;  // class 0 score = B
        bias[4] = 20.f;           // anchor 0 is certain, anchors 1 and 2 are absent
        bias[10] = bias[16] = -20.f;
        weights.tagged(kernel).raw(bias);
    }
    qvtest::writePair(dir.path(), "object_detector_cpu_v2", qvtest::paramText(layers), weights);

    ObjectDetectorCPU detector(optionsFor(dir.path(), ObjectDetectionModel::FAST), threads(1), qvtest::quietLogger());
    auto image = makeImage(1920, 1080, 0);
    for (size_t p = 0; p < 1920 * 1080; ++p) {
        image->getData()[3 * p] = 200;
        image->getData()[3 * p + 1] = 100;
        image->getData()[3 * p + 2] = 30;
    }
    std::vector<BoundingBox> boxes;
    ASSERT_EQ(detector.detectObjects(image, boxes), ErrorCode::NO_ERROR);
    ASSERT_EQ(boxes.size(), 3u);
    // Sorting by height puts the boxes back in head order, which the strides and anchors below
    // follow.
    std::sort(boxes.begin(), boxes.end(),
              [](const BoundingBox& a, const BoundingBox& b) { return a.height < b.height; });

    const auto logit = [](double v) { return std::log(v / (1.0 - v)); };
    const int strides[] = {8, 16, 32};
    const float anchor0[][2] = {{12.f, 16.f}, {36.f, 75.f}, {142.f, 110.f}};
    const cv::Vec3d expected[] = {{114, 114, 114}, {200, 100, 30}, {114, 114, 114}};
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("probe at row " + std::to_string(probeRows[n]));
        const BoundingBox& b = boxes[n];
        // Back to input pixels (FAST, 1920 x 1080: factor 3, 12 rows of border on top).
        const double cx = (b.top_left.x + b.width) / 3.0 - anchor0[n][0] / 2;
        const double cy = (b.top_left.y + b.height) / 3.0 + 12 - anchor0[n][1] / 2;
        // With j = 0, cx = (2 sigmoid(R) - 0.5) x stride, so sigmoid(R) = (cx / stride + 0.5) / 2
        // and the logit gives R back. The probability is sigmoid(20) x sigmoid(B), close enough to
        // sigmoid(B).
        const double r = logit((cx / strides[n] + 0.5) / 2);
        const double g = logit((cy / strides[n] + 0.5) / 2);
        const double blue = logit(b.probability);
        // Input values are bytes over 255: the picture row gives 200, 100, 30 in RGB order, and
        // both border rows give the fill value 114.
        EXPECT_NEAR(r * 255, expected[n][0], 0.05);
        EXPECT_NEAR(g * 255, expected[n][1], 0.05);
        EXPECT_NEAR(blue * 255, expected[n][2], 0.05);
    }
}

TEST_F(ObjectDetectorHeads, ImagesTooThinForTheNetworkGiveNoBoxes) {
    struct Case {
        uint32_t w, h;
        ObjectDetectionModel model;
    };
    // Scaling the long side to the input width leaves less than one row, e.g. 1300 x 1 at FAST
    // gives 1 x 640 / 1300, about 0.49. The detector then returns NO_ERROR with the list cleared.
    for (const Case& c : {Case{1300, 1, ObjectDetectionModel::FAST}, Case{1, 1300, ObjectDetectionModel::FAST},
                          Case{2600, 2, ObjectDetectionModel::ACCURATE}}) {
        ObjectDetectorCPU detector(optionsFor(dir, c.model), threads(1), logger);
        std::vector<BoundingBox> boxes(2);
        EXPECT_EQ(detector.detectObjects(makeImage(c.w, c.h, 0), boxes), ErrorCode::NO_ERROR);
        EXPECT_TRUE(boxes.empty()) << c.w << "x" << c.h;
    }
    // The thinnest image that keeps one row at FAST is still detected.
    ObjectDetectorCPU detector(optionsFor(dir, ObjectDetectionModel::FAST), threads(1), logger);
    std::vector<BoundingBox> boxes;
    // 640 x 1 keeps its one row at scale 1, and the fixed heads still give all four boxes.
    EXPECT_EQ(detector.detectObjects(makeImage(640, 1, 0), boxes), ErrorCode::NO_ERROR);
    EXPECT_EQ(boxes.size(), 4u);
}

TEST_F(ObjectDetectorHeads, ImageWithoutPixelsFails) {
    // The logger handed over is a temporary: the detector keeps its own share of it.
    ObjectDetectorCPU detector(optionsFor(dir, ObjectDetectionModel::FAST), threads(1), qvtest::quietLogger());
    std::vector<BoundingBox> boxes(1);
    // A null image and one without pixels both fail and leave the list empty.
    EXPECT_EQ(detector.detectObjects(nullptr, boxes), ErrorCode::FAILED);
    EXPECT_TRUE(boxes.empty());
    boxes.resize(1);
    EXPECT_EQ(detector.detectObjects(std::make_shared<Image>(), boxes), ErrorCode::FAILED);
    EXPECT_TRUE(boxes.empty());
}

TEST(ObjectDetectorModel, MoreClassesThanLabelsIsRefused) {
    const qvtest::TempDir dir;
    writeHeadsModel(dir.path(), {Head(2, 2, NUM_OBJECT_LABELS + 1), Head(1, 1, NUM_OBJECT_LABELS + 1),
                                 Head(1, 1, NUM_OBJECT_LABELS + 1)});
    ObjectDetectorCPU detector(optionsFor(dir.path(), ObjectDetectionModel::FAST), threads(1), qvtest::quietLogger());
    std::vector<BoundingBox> boxes;
    // The class count is refused by detectObjects with a runtime_error, not at construction.
    EXPECT_THROW(detector.detectObjects(makeImage(64, 64, 0), boxes), std::runtime_error);
}

TEST(ObjectDetectorModel, MissingModelNamesTheDownloadScript) {
    const qvtest::TempDir dir;
    try {
        // A missing model, unlike the class count above, is a construction error.
        ObjectDetector detector(optionsFor(dir.path(), ObjectDetectionModel::FAST), threads(1), qvtest::quietLogger());
        FAIL() << "constructed without a model";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to open model file (object_detector_cpu_v2.qelvaris.enc). Be sure to run "
                     "download_object_detector_v2_cpu.sh and set the modelsPath correctly");
    }
}

// --- label names ----------------------------------------------------------------

TEST(ObjectDetectorLabels, NamesAndRefusals) {
    EXPECT_EQ(ObjectDetector::getLabelAsString(ObjectLabel::PERSON), "person");
    EXPECT_EQ(ObjectDetector::getLabelAsString(ObjectLabel::TRAFFIC_LIGHT), "traffic light");
    EXPECT_EQ(ObjectDetector::getLabelAsString(ObjectLabel::DINING_TABLE), "dining table");
    EXPECT_EQ(ObjectDetector::getLabelAsString(ObjectLabel::TOOTHBRUSH), "toothbrush");
    // Values outside the label range throw invalid_argument naming the number as given.
    for (int bad : {80, -1, 1 << 30}) {
        try {
            ObjectDetector::getLabelAsString(static_cast<ObjectLabel>(bad));
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported object label: " + std::to_string(bad));
        }
    }
}

// --- drawing --------------------------------------------------------------------

namespace {

BoundingBox makeBox(ObjectLabel label, float probability, float x, float y, float w, float h) {
    BoundingBox box;
    box.label = label;
    box.probability = probability;
    box.top_left = Point<float>(x, y);
    box.width = w;
    box.height = h;
    return box;
}

// Counts pixels exactly equal to colour.
int countPixels(const cv::Mat& image, const cv::Vec3b& colour) {
    cv::Mat mask;
    cv::inRange(image, cv::Scalar(colour), cv::Scalar(colour), mask);
    return cv::countNonZero(mask);
}

}  // namespace

// Reuses the suite's written model, with a new ObjectDetector for each test.
class ObjectDetectorDraw : public ObjectDetectorHeads {
  protected:
    void SetUp() override {
        detector = std::make_unique<ObjectDetector>(optionsFor(dir, ObjectDetectionModel::FAST), threads(1), logger);
    }
    std::unique_ptr<ObjectDetector> detector;
};

TEST_F(ObjectDetectorDraw, OutlineLabelBackgroundAndText) {
    struct Case {
        ObjectLabel label;
        const char* text;
        cv::Vec3b outline, background, ink;
    };
    const cv::Vec3b black(0, 0, 0), white(255, 255, 255);
    const Case cases[] = {
        {ObjectLabel::PERSON, "person 87.5%", white, {178, 178, 178}, black},
        {ObjectLabel::BICYCLE, "bicycle 87.5%", {25, 83, 217}, {17, 58, 152}, white},
        {ObjectLabel::GIRAFFE, "giraffe 87.5%", {0, 255, 255}, {0, 178, 178}, white},  // mean exactly 0.5
        {ObjectLabel::CUP, "cup 87.5%", {255, 255, 0}, {178, 178, 0}, white},          // mean exactly 0.5
        {ObjectLabel::BASEBALL_BAT, "baseball bat 87.5%", {128, 255, 170}, {89, 178, 119}, black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The float coordinates are cut to whole pixels, (20, 10) with size 280 x 100, so the
        // right edge is column 300 and the bottom row 110.
        cv::Mat image(160, 320, CV_8UC3, cv::Scalar(0, 0, 0));
        ASSERT_EQ(detector->drawObjectLabels(image, {makeBox(c.label, 0.875f, 20.7f, 10.7f, 280.9f, 100.2f)}),
                  ErrorCode::NO_ERROR);

        // Outline of (20, 10, 280, 100); a thickness-3 line covers two pixels on each side.
        EXPECT_EQ(image.at<cv::Vec3b>(7, 290), black);
        EXPECT_EQ(image.at<cv::Vec3b>(8, 290), c.outline);
        EXPECT_EQ(image.at<cv::Vec3b>(12, 290), c.outline);
        EXPECT_EQ(image.at<cv::Vec3b>(13, 290), black);
        EXPECT_EQ(image.at<cv::Vec3b>(60, 299), c.outline);
        EXPECT_EQ(image.at<cv::Vec3b>(109, 150), c.outline);

        // The label background starts one row below the box's top, holds the text.
        int baseline = 0;
        const cv::Size size = cv::getTextSize(c.text, cv::FONT_HERSHEY_SIMPLEX, 0.7, 2, &baseline);
        cv::Mat expected(size.height + baseline, size.width, CV_8UC3, cv::Scalar(c.background));
        cv::putText(expected, c.text, cv::Point(0, size.height), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(c.ink), 2,
                    cv::LINE_8);
        // The label must match, pixel for pixel, text drawn with the same font, scale 0.7,
        // thickness 2 and line type on a block of the background colour, sized by getTextSize plus
        // the baseline.
        const cv::Mat label = image(cv::Rect(20, 11, size.width, size.height + baseline));
        EXPECT_EQ(cv::norm(label, expected, cv::NORM_INF), 0.0);
        EXPECT_EQ(countPixels(image.row(10), c.background), 0);  // the box's own top row is outline
    }
}

TEST_F(ObjectDetectorDraw, ProbabilityIsRoundedByTheFormatter) {
    cv::Mat a(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat b = a.clone();
    // 0.8749 and 0.875 both print as 87.5%, so the drawings are identical; 0.8 prints differently
    // and must change the image.
    detector->drawObjectLabels(a, {makeBox(ObjectLabel::PERSON, 0.875f, 5, 5, 150, 80)});
    detector->drawObjectLabels(b, {makeBox(ObjectLabel::PERSON, 0.8749f, 5, 5, 150, 80)});
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    cv::Mat c = cv::Mat::zeros(100, 200, CV_8UC3);
    detector->drawObjectLabels(c, {makeBox(ObjectLabel::PERSON, 0.8f, 5, 5, 150, 80)});
    EXPECT_GT(cv::norm(a, c, cv::NORM_INF), 0.0);
}

TEST_F(ObjectDetectorDraw, LabelOnTheLastRowFallsBelowTheImage) {
    cv::Mat image(60, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    // The box's top is the last row, so the label would start at row 60, below the image: no
    // background pixel is drawn, yet the outline is.
    detector->drawObjectLabels(image, {makeBox(ObjectLabel::BICYCLE, 0.5f, 10, 59, 100, 30)});
    const cv::Vec3b background(17, 58, 152);
    EXPECT_EQ(countPixels(image, background), 0);
    EXPECT_EQ(image.at<cv::Vec3b>(59, 50), cv::Vec3b(25, 83, 217));  // the outline's top edge
}

TEST_F(ObjectDetectorDraw, BadBoxes) {
    const cv::Mat blank(80, 120, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat image = blank.clone();
    // An empty list is a success that draws nothing.
    EXPECT_EQ(detector->drawObjectLabels(image, {}), ErrorCode::NO_ERROR);
    EXPECT_EQ(cv::norm(image, blank, cv::NORM_INF), 0.0);

    // An unknown label refuses the whole list before anything is drawn.
    for (int bad : {80, -1}) {
        // The valid car box comes first, yet the image stays blank, so every label is checked
        // before any drawing.
        const std::vector<BoundingBox> boxes{makeBox(ObjectLabel::CAR, 0.9f, 10, 10, 50, 50),
                                             makeBox(static_cast<ObjectLabel>(bad), 0.9f, 10, 10, 50, 50)};
        try {
            detector->drawObjectLabels(image, boxes);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported object label: " + std::to_string(bad));
        }
        EXPECT_EQ(cv::norm(image, blank, cv::NORM_INF), 0.0);
    }

    // Unusable coordinates are skipped; the good box is still drawn.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, infinite and out-of-range coordinates such as 3e9 make a box unusable. No pixel of the
    // car outline colour may appear, while the bicycle's bottom edge at row 70 is drawn.
    const std::vector<BoundingBox> boxes{
        makeBox(ObjectLabel::CAR, 0.9f, nan, 10, 50, 50),  makeBox(ObjectLabel::CAR, 0.9f, 10, inf, 50, 50),
        makeBox(ObjectLabel::CAR, 0.9f, 10, 10, 3e9f, 50), makeBox(ObjectLabel::CAR, 0.9f, -3e9f, 10, 50, 50),
        makeBox(ObjectLabel::CAR, 0.9f, 10, 10, 50, -inf), makeBox(ObjectLabel::BICYCLE, 0.5f, 60, 40, 40, 30)};
    EXPECT_EQ(detector->drawObjectLabels(image, boxes), ErrorCode::NO_ERROR);
    EXPECT_EQ(image.at<cv::Vec3b>(69, 80), cv::Vec3b(25, 83, 217));
    const cv::Vec3b carOutline(32, 177, 237);
    EXPECT_EQ(countPixels(image, carOutline), 0);
}

// --- the real network on photographs ----------------------------------------------

TEST(ObjectDetectorRealModel, FindsTheObjectsOfTestPhotos) {
    struct Expected {
        ObjectLabel label;
        Corners box;
    };
    struct Case {
        const char* photo;
        ObjectDetectionModel model;
        std::vector<Expected> objects;
    };
    const Case cases[] = {
        {"coco_dog_bicycle_truck_768x576.jpg",
         ObjectDetectionModel::FAST,
         {{ObjectLabel::CAR, {467, 78, 681, 172}},
          {ObjectLabel::DOG, {132, 222, 315, 543}},
          {ObjectLabel::BICYCLE, {136, 123, 574, 413}}}},
        {"person_horse_dog_640x424.jpg",
         ObjectDetectionModel::FAST,
         {{ObjectLabel::PERSON, {192, 101, 274, 376}},
          {ObjectLabel::DOG, {65, 264, 205, 347}},
          {ObjectLabel::HORSE, {407, 139, 601, 346}}}},
        {"person_horse_dog_640x424.jpg",
         ObjectDetectionModel::ACCURATE,
         {{ObjectLabel::PERSON, {188, 106, 277, 364}}, {ObjectLabel::DOG, {64, 264, 203, 347}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.photo) + (c.model == ObjectDetectionModel::FAST ? " FAST" : " ACCURATE"));
        ConfigurationOptions options;
        options.models_path = qvtest::modelsPath("sdk");
        options.obj_model = c.model;
        ObjectDetector detector(options, threads(1), qvtest::quietLogger());

        const cv::Mat bgr = cv::imread(qvtest::joinPath(qvtest::dataDir(), "body_and_scenes", c.photo));
        ASSERT_FALSE(bgr.empty());
        auto image = makeImage(bgr.cols, bgr.rows, 0);
        // The Mat header lies over the image's own buffer, so cvtColor writes the RGB pixels
        // straight into it.
        cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image->getData());
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

        std::vector<BoundingBox> boxes;
        ASSERT_EQ(detector.detectObjects(image, boxes), ErrorCode::NO_ERROR);
        // Every box must clear the 0.25 threshold, come in falling probability and end within the
        // image's last column and row.
        for (size_t n = 0; n < boxes.size(); ++n) {
            const BoundingBox& b = boxes[n];
            EXPECT_GE(b.probability, 0.25f);
            if (n > 0) {
                EXPECT_GE(boxes[n - 1].probability, b.probability);
            }
            EXPECT_GE(b.top_left.x, 0.f);
            EXPECT_GE(b.top_left.y, 0.f);
            EXPECT_LE(b.top_left.x + b.width, bgr.cols - 1.f);
            EXPECT_LE(b.top_left.y + b.height, bgr.rows - 1.f);
        }
        // Each expected object needs a same-label box scoring above 0.9, taking the best.
        // cv::Rect2f's & gives the intersection and | the enclosing rectangle, so the ratio is
        // taken over that rectangle's area.
        for (const Expected& e : c.objects) {
            const cv::Rect2f want(e.box.x0, e.box.y0, e.box.x1 - e.box.x0, e.box.y1 - e.box.y0);
            float best = 0.f;
            for (const BoundingBox& b : boxes) {
                if (b.label != e.label) continue;
                const cv::Rect2f got(b.top_left.x, b.top_left.y, b.width, b.height);
                best = std::max(best, (want & got).area() / (want | got).area());
            }
            EXPECT_GT(best, 0.9f) << ObjectDetector::getLabelAsString(e.label);
        }
    }
}
