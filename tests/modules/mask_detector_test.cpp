/*
 * Checks how the mask classifier turns two raw network scores into a label, using tiny networks in
 * temporary directories whose outputs are fixed biases or weighted channel means of the chip.
 * getResults is fed score vectors directly to pin down the softmax threshold and its float
 * precision. MaskDetectorCPU::detectMask is checked for the normalised scores it appends, and
 * MaskDetector::detectMask for the label it writes. Failures must return FAILED and leave the
 * caller's label as it was, and a built detector must not need its options, logger or model files
 * again. The last test runs the real model on aligned faces from photographs.
 */
#include "modules/mask_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "modules/mask_detector_cpu.h"
#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"
#include "util/util.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// Base name that writePair gives the model files; the missing-model test expects the error to name
// this base with the encrypted extension.
const std::string kBase = "mask_detector_cpu_v3";

// "input" -> per-channel average -> "output" = weights x means + biases.
void writeMaskNetwork(const std::string& dir, const std::vector<float>& weights, const std::vector<float>& bias) {
    // n is the number of scores, and each takes the three channel means, so the InnerProduct needs
    // n x 3 weights, e.g. 6 for a mask and no-mask pair. Pooling type 1 with the global flag
    // averages each channel.
    const std::string n = std::to_string(bias.size());
    const std::string param = qvtest::paramText({
        "Input input 0 1 input 0=112 1=112 2=3",
        "Pooling means 1 1 input means 0=1 4=1",
        "InnerProduct output 1 1 means output 0=" + n + " 1=1 2=" + std::to_string(bias.size() * 3),
    });
    // The weight matrix goes first with its tag and the bias after it raw, the order in which the
    // InnerProduct reads its data.
    qvtest::writePair(dir, kBase, param, qvtest::Weights().tagged(weights).raw(bias));
}

void writeConstantNetwork(const std::string& dir, float mask, float noMask) {
    // All-zero weights make each output equal its bias, so every chip gets the scores (mask,
    // noMask).
    writeMaskNetwork(dir, std::vector<float>(6, 0.f), {mask, noMask});
}

// cv::Scalar follows the chip's own channel order, so (255, 40, 0) is R 255, G 40, B 0.
std::shared_ptr<Facechip> uniformChip(int width, int height, cv::Scalar rgb) {
    return makeChip(cv::Mat(height, width, CV_8UC3, rgb));
}

TEST(MaskDetector, NoMaskOnlyAboveTheThreshold) {
    ConfigurationOptions options;
    qvtest::TempDir dir;
    writeConstantNetwork(dir.path(), 0.f, 0.f);
    // The network only lets the detector be built; the cases below hand their scores to getResults
    // directly.
    MaskDetector detector(modelsAt(dir.path()), threads(1), quietLogger());
    struct Case {
        std::vector<float> scores;
        MaskLabel label;
    };
    // p1 is the softmax share of the second score, 1 / (1 + e^(s0 - s1)). NO_MASK needs p1 above
    // the threshold pinned down by the next test: {0, 2} gives 0.8808, {0, 1.5} only 0.8176. A NaN
    // score, one score or none give MASK.
    const Case cases[] = {
        {{0.f, 2.f}, MaskLabel::NO_MASK},  // p1 = 0.8808
        {{0.f, 1.5f}, MaskLabel::MASK},    // p1 = 0.8176
        {{3.f, 3.f}, MaskLabel::MASK},     // p1 = 0.5
        {{5.f, -5.f}, MaskLabel::MASK},   {{0.f, std::nanf("")}, MaskLabel::MASK},
        {{0.f}, MaskLabel::MASK},         {{}, MaskLabel::MASK},
    };
    for (const Case& c : cases) {
        // Several cases share a label, so the printed scores name the one that failed.
        SCOPED_TRACE(::testing::PrintToString(c.scores));
        EXPECT_EQ(detector.getResults(c.scores), c.label);
    }
}

TEST(MaskDetector, ThresholdIsTheSinglePrecision082ComparedInDouble) {
    qvtest::TempDir dir;
    writeConstantNetwork(dir.path(), 0.f, 0.f);
    MaskDetector detector(modelsAt(dir.path()), threads(1), quietLogger());
    // Find raw scores whose p1 lies between float(0.82) and the double 0.82:
    // above the threshold, though below 0.82 written in double.
    const double floatThreshold = static_cast<double>(0.82f);
    const float s1 = 1.5163475f;  // p1 just above 0.82 when s0 = 0
    bool found = false;
    // Raising s0 in steps of 1e-9 lowers p1 a little each time until it falls into the band; only
    // the first hit is checked, within 1000 steps.
    for (int k = 0; k < 1000 && !found; ++k) {
        const float s0 = static_cast<float>(k) * 1e-9f;
        double p[2] = {s0, s1};
        Util::softmax(p, 2);
        if (p[1] > floatThreshold && p[1] < 0.82) {
            found = true;
            EXPECT_EQ(detector.getResults({s0, s1}), MaskLabel::NO_MASK) << "p1 = " << p[1];
        }
    }
    // Without a hit the check above never ran, so the test must fail.
    ASSERT_TRUE(found);
    // The largest raw gap still at or below the threshold gives MASK.
    float gap = 1.5163474f;
    double p[2] = {0.0, gap};
    // softmax works in place, so each round resets p to the raw pair (0, gap) first; gap drops one
    // float step at a time until p1 is no longer above the threshold.
    for (Util::softmax(p, 2); p[1] > floatThreshold; p[0] = 0.0, p[1] = gap, Util::softmax(p, 2)) {
        gap = std::nextafter(gap, 0.f);
    }
    // This gap gives MASK and the next float up gives NO_MASK, so NO_MASK needs p1 strictly above
    // the threshold.
    EXPECT_EQ(detector.getResults({0.f, gap}), MaskLabel::MASK);
    EXPECT_EQ(detector.getResults({0.f, std::nextafter(gap, 2.f)}), MaskLabel::NO_MASK);
}

TEST(MaskDetector, ScoresComeFromTheNormalisedRgbChipAtItsOwnSize) {
    // Output 0 = mean of normalised R, output 1 = mean of normalised B.
    qvtest::TempDir dir;
    // Two rows of three weights: output 0 is the mean of channel 0 (R) and output 1 the mean of
    // channel 2 (B), so the scores read back the normalised chip colours.
    writeMaskNetwork(dir.path(), {1.f, 0.f, 0.f, 0.f, 0.f, 1.f}, {0.f, 0.f});
    MaskDetectorCPU cpu(modelsAt(dir.path()), threads(2), quietLogger());
    // A uniform chip has the same channel means at any size, so the 150 x 130 case checks that a
    // chip off the 112 x 112 input is accepted and normalised alike.
    for (cv::Size size : {cv::Size(112, 112), cv::Size(150, 130)}) {
        SCOPED_TRACE(size);
        // The stale 9 must stay in front, with the two new scores at indices 1 and 2.
        std::vector<float> scores = {9.f};  // scores are appended
        ASSERT_EQ(cpu.detectMask(uniformChip(size.width, size.height, cv::Scalar(255, 40, 0)), scores),
                  ErrorCode::NO_ERROR);
        ASSERT_EQ(scores.size(), 3u);
        // Each byte is shifted by 127.5 and scaled by 0.007843138, so R 255 gives about 1.0 and B
        // 0 about -1.0.
        EXPECT_NEAR(scores[1], (255 - 127.5f) * 0.007843138f, 1e-5);
        EXPECT_NEAR(scores[2], (0 - 127.5f) * 0.007843138f, 1e-5);
    }
}

TEST(MaskDetector, LabelsChipsFromTheNetworkScores) {
    struct Case {
        float mask, noMask;
        MaskLabel label;
    };
    for (const Case& c : {Case{0.f, 2.f, MaskLabel::NO_MASK}, Case{0.f, 1.5f, MaskLabel::MASK}}) {
        qvtest::TempDir dir;
        writeConstantNetwork(dir.path(), c.mask, c.noMask);
        MaskDetector detector(modelsAt(dir.path()), threads(2), quietLogger());
        // The label starts as the opposite of the expected one, so a detectMask that wrote nothing
        // fails the check.
        MaskLabel label = c.label == MaskLabel::MASK ? MaskLabel::NO_MASK : MaskLabel::MASK;
        ASSERT_EQ(detector.detectMask(uniformChip(112, 112, cv::Scalar::all(128)), label), ErrorCode::NO_ERROR);
        EXPECT_EQ(label, c.label);
    }
}

TEST(MaskDetector, FailuresLeaveTheLabelUntouched) {
    qvtest::TempDir dir, shortDir;
    // Scores (0, 5) would give NO_MASK, so the MASK still in the label after each failing case
    // shows nothing was written.
    writeConstantNetwork(dir.path(), 0.f, 5.f);
    writeMaskNetwork(shortDir.path(), std::vector<float>(3, 0.f), {5.f});  // one value only
    ConfigurationOptions gpu = modelsAt(dir.path());
    gpu.GPU_options.enable_GPU = true;
    MaskDetector good(modelsAt(dir.path()), threads(1), quietLogger());
    MaskDetector shortOutput(modelsAt(shortDir.path()), threads(1), quietLogger());
    MaskDetector gpuDetector(gpu, threads(1), quietLogger());
    const auto chip = uniformChip(112, 112, cv::Scalar::all(128));
    // Sizes are set, but allocate is never called on this chip.
    auto noPixels = std::make_shared<Facechip>();
    noPixels->width = noPixels->height = 112;
    struct Case {
        const char* name;
        MaskDetector& detector;
        std::shared_ptr<Facechip> chip;
    };
    const Case cases[] = {
        {"short output", shortOutput, chip},
        {"GPU requested", gpuDetector, chip},
        {"no chip", good, nullptr},
        {"chip without pixels", good, noPixels},
        {"empty chip", good, std::make_shared<Facechip>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaskLabel label = MaskLabel::MASK;
        EXPECT_EQ(c.detector.detectMask(c.chip, label), ErrorCode::FAILED);
        EXPECT_EQ(label, MaskLabel::MASK);
    }
}

TEST(MaskDetector, KeepsItsSettingsWhenTheOptionsChangeOrGo) {
    qvtest::TempDir dir;
    writeConstantNetwork(dir.path(), 0.f, 5.f);
    auto options = std::make_unique<ConfigurationOptions>(modelsAt(dir.path()));
    auto logger = std::make_unique<std::shared_ptr<spdlog::logger>>(quietLogger());
    MaskDetector detector(*options, threads(1), *logger);
    // The GPU case above shows this option makes detection fail. Freeing the options and logger
    // and deleting the model files then shows that all the detector needs was taken at
    // construction.
    options->GPU_options.enable_GPU = true;
    options.reset();
    logger.reset();
    std::filesystem::remove_all(dir.path());
    MaskLabel label = MaskLabel::MASK;
    EXPECT_EQ(detector.detectMask(uniformChip(112, 112, cv::Scalar::all(128)), label), ErrorCode::NO_ERROR);
    EXPECT_EQ(label, MaskLabel::NO_MASK);
}

TEST(MaskDetector, MissingModelNamesItsFileAndDownloadScript) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file(kBase + ".params"), "7767517", 7);  // half a plain pair does not count
    EXPECT_EQ(constructionError<MaskDetector>(dir.path()),
              "Unable to open model file (mask_detector_cpu_v3.qelvaris.enc). Be sure to run "
              "download_mask_detector_v3_cpu.sh and set the modelsPath correctly");
}

TEST(MaskDetectorReal, MasksOnRealFaces) {
    MaskDetector detector(modelsAt(realModels()), threads(4), quietLogger());
    struct Case {
        const char* photo;
        MaskLabel label;
    };
    for (const Case& c : {Case{"conditions/mask_single_500x500.jpg", MaskLabel::MASK},
                          Case{"conditions/closed_eyes_359x479.jpg", MaskLabel::NO_MASK},
                          Case{"conditions/eyeglasses_older_man_256.jpg", MaskLabel::NO_MASK}}) {
        SCOPED_TRACE(c.photo);
        const cv::Mat rgb = loadRgb(c.photo);
        // Preset to the opposite label, as in the tiny-network tests, so an unwritten label is
        // caught.
        MaskLabel label = c.label == MaskLabel::MASK ? MaskLabel::NO_MASK : MaskLabel::MASK;
        ASSERT_EQ(detector.detectMask(makeChip(alignedChip(rgb, detectFaces(rgb).front())), label),
                  ErrorCode::NO_ERROR);
        EXPECT_EQ(label, c.label);
    }
    // A photo with one masked and one bare face.
    const cv::Mat both = loadRgb("conditions/mask_and_nomask_950x633.jpg");
    int masked = 0, bare = 0;
    for (const FaceBoxAndLandmarks& face : detectFaces(both)) {
        // Only confident faces count, so a stray low-score box cannot add a third face.
        if (face.score < 0.8f) continue;
        MaskLabel label;
        ASSERT_EQ(detector.detectMask(makeChip(alignedChip(both, face)), label), ErrorCode::NO_ERROR);
        (label == MaskLabel::MASK ? masked : bare)++;
    }
    EXPECT_EQ(masked, 1);
    EXPECT_EQ(bare, 1);
}

}  // namespace
