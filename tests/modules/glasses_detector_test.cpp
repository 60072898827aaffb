/*
 * Tests the glasses classifier in two ways: with hand-built networks whose outputs are known, so
 * the label and score rules can be checked exactly, and with the compiled-in model on real aligned
 * faces. ConstantClassifier copies the compiled-in layout with every weight zero, so the last
 * layer's biases become the two outputs. kFirstPixels instead passes the first two normalised grey
 * values of the eye band straight through. Together they pin down that the score is the second
 * output minus the first, that glasses means a score above zero, where the band is cut from the
 * chip, and which chips and models are refused.
 */
#include "modules/glasses_detector.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/tiny_network.h"
#include "tests/modules/analyser_test_support.h"

namespace {

using namespace Qelvaris;
using namespace qvtest;

// A network of the classifier's own layout (four convolution blocks, two
// fully connected layers), every weight zero, so that its outputs are the
// biases (o0, o1) of the last layer.
struct ConstantClassifier {
    std::string param;
    qvtest::Weights weights;

    // Layers and weight blob are built in the same order, because the loader reads weights in
    // layer order. Each convolution block adds its kernel (channels x inputs x 9, for 3 x 3), its
    // bias, then the four batch-norm arrays. For example, the first block has 5 x 1 x 9 = 45
    // kernel weights and the second 10 x 5 x 9 = 450.
    ConstantClassifier(float o0, float o1) {
        std::vector<std::string> layers = {"Input data 0 1 data 0=112 1=50 2=1"};
        std::string blob = "data";
        int inputs = 1;
        const int channels[] = {5, 10, 10, 10};
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i), c = std::to_string(channels[i]);
            const int kernel = channels[i] * inputs * 9;
            layers.push_back("Convolution conv" + n + " 1 1 " + blob + " conv" + n + " 0=" + c +
                             " 1=3 2=1 3=1 4=0 5=1 6=" + std::to_string(kernel));
            layers.push_back("BatchNorm bn" + n + " 1 1 conv" + n + " bn" + n + " 0=" + c + " 1=1.000000e-05");
            layers.push_back("ReLU relu" + n + " 1 1 bn" + n + " relu" + n);
            blob = "relu" + n;
            // The fourth block has no pooling, so flatten reads relu3 directly.
            if (i < 3) {
                layers.push_back("Pooling pool" + n + " 1 1 " + blob + " pool" + n + " 0=0 1=2 2=2 3=0 5=1");
                blob = "pool" + n;
            }
            weights.tagged(std::vector<float>(kernel, 0.f)).raw(std::vector<float>(channels[i], 0.f));
            batchNorm(channels[i]);
            inputs = channels[i];
        }
        layers.push_back("Flatten flatten 1 1 " + blob + " flatten");
        // 2=12800 is 64 outputs times 200 flattened inputs, matching the zero array pushed for
        // this layer below.
        layers.push_back("InnerProduct dense0 1 1 flatten dense0 0=64 1=1 2=12800");
        layers.push_back("BatchNorm bn4 1 1 dense0 bn4 0=64 1=1.000000e-05");
        layers.push_back("ReLU relu4 1 1 bn4 relu4");
        layers.push_back("Dropout dropout 1 1 relu4 dropout");
        layers.push_back(
            "InnerProduct hybridsequential0_dense1_fwd 1 1 dropout hybridsequential0_dense1_fwd 0=2 1=1 2=128");
        weights.tagged(std::vector<float>(12800, 0.f)).raw(std::vector<float>(64, 0.f));
        batchNorm(64);
        // The final layer's 2 x 64 = 128 weights are zero, so whatever reaches it, its outputs are
        // the biases o0 and o1.
        weights.tagged(std::vector<float>(128, 0.f)).raw({o0, o1});
        param = qvtest::paramText(layers);
    }

  private:
    // slope, mean, variance, bias: the identity.
    void batchNorm(int n) {
        weights.raw(std::vector<float>(n, 1.f))
            .raw(std::vector<float>(n, 0.f))
            .raw(std::vector<float>(n, 1.f))
            .raw(std::vector<float>(n, 0.f));
    }
};

// o0, o1 = the normalised grey values of the first two pixels of the network's input.
const std::string kFirstPixels = qvtest::paramText({
    "Input data 0 1 data 0=112 1=50 2=1",
    "Crop hybridsequential0_dense1_fwd 1 1 data hybridsequential0_dense1_fwd 0=0 1=0 3=2 4=1 5=1",
});

const cv::Mat kChip(112, 112, CV_8UC3, cv::Scalar(90, 60, 30));

TEST(GlassesDetector, GlassesExactlyWhenTheScoreIsAboveZero) {
    struct Case {
        float o0, o1;
        GlassesLabel label;
    };
    // The scores o1 - o0 are 0, 0.25, -0.5 and 1. The first case shows a score of exactly zero is
    // not glasses. The last shows that negative outputs count only through their difference.
    for (const Case& c : {Case{1.f, 1.f, GlassesLabel::NO_GLASSES}, Case{0.5f, 0.75f, GlassesLabel::GLASSES},
                          Case{1.f, 0.5f, GlassesLabel::NO_GLASSES}, Case{-2.f, -1.f, GlassesLabel::GLASSES}}) {
        SCOPED_TRACE(::testing::Message() << c.o0 << ", " << c.o1);
        const ConstantClassifier net(c.o0, c.o1);
        // The weights add up to 15720 floats (62880 bytes) plus 24 bytes for the six tagged
        // arrays. Checking the total catches a layout slip here before it turns into a load error.
        ASSERT_EQ(net.weights.bytes.size(), 62904u);  // the compiled-in classifier's size
        GlassesDetector detector(threads(2), net.param.c_str(), net.weights.bytes.data(), net.weights.bytes.size());
        // Neither starting value is a possible result in the NO_GLASSES cases, and -7 is never an
        // expected score, so the asserts below prove both outputs are written.
        GlassesLabel label = GlassesLabel::GLASSES;
        float score = -7.f;
        ASSERT_EQ(detector.detectGlasses(kChip, label, score), ErrorCode::NO_ERROR);
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(score, c.o1 - c.o0);
    }
}

TEST(GlassesDetector, ReadsTheGreyEyeBandNormalised) {
    const uint8_t zero = 0;
    // This network has no weights, so the blob size is 0 and the pointer only has to be valid.
    GlassesDetector detector(threads(1), kFirstPixels.c_str(), &zero, 0);
    cv::Mat chip(120, 130, CV_8UC3, cv::Scalar(255, 255, 255));  // larger chips are read unscaled
    // Only row 25, columns 0 and 1 differ from white. The test expects these to become the band's
    // first two inputs: the band starts 25 rows down, at the left edge.
    chip.at<cv::Vec3b>(25, 0) = cv::Vec3b(10, 200, 30);
    chip.at<cv::Vec3b>(25, 1) = cv::Vec3b(250, 20, 90);
    cv::Mat grey;
    cv::cvtColor(chip(cv::Rect(0, 25, 2, 1)), grey, cv::COLOR_RGB2GRAY);
    // Each expected output is the grey value minus 110.1, times 0.017605634, computed with the
    // same RGB-to-grey conversion.
    const float o0 = (grey.at<uint8_t>(0, 0) - 110.1f) * 0.017605634f;
    const float o1 = (grey.at<uint8_t>(0, 1) - 110.1f) * 0.017605634f;
    GlassesLabel label = GlassesLabel::GLASSES;
    float score = 0.f;
    ASSERT_EQ(detector.detectGlasses(chip, label, score), ErrorCode::NO_ERROR);
    EXPECT_FLOAT_EQ(score, o1 - o0);
    EXPECT_EQ(label, o1 > o0 ? GlassesLabel::GLASSES : GlassesLabel::NO_GLASSES);
}

// The band needs 112 columns and rows 25 to 74. So 112 x 75 is enough, while one column or one row
// less fails, as do one-channel and empty chips.
TEST(GlassesDetector, RefusesChipsWithoutTheWholeBand) {
    const ConstantClassifier net(0.f, 1.f);
    GlassesDetector detector(threads(1), net.param.c_str(), net.weights.bytes.data(), net.weights.bytes.size());
    struct Case {
        const char* name;
        cv::Mat chip;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"112 x 75", cv::Mat(75, 112, CV_8UC3, cv::Scalar::all(9)), ErrorCode::NO_ERROR},
        {"111 wide", cv::Mat(112, 111, CV_8UC3, cv::Scalar::all(9)), ErrorCode::FAILED},
        {"74 high", cv::Mat(74, 112, CV_8UC3, cv::Scalar::all(9)), ErrorCode::FAILED},
        {"grey", cv::Mat(112, 112, CV_8UC1, cv::Scalar(9)), ErrorCode::FAILED},
        {"empty", cv::Mat(), ErrorCode::FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlassesLabel label = GlassesLabel::NO_GLASSES;
        float score = -7.f;
        EXPECT_EQ(detector.detectGlasses(c.chip, label, score), c.expected);
        // On failure the score keeps its -7, so the size checks come before anything is written.
        if (c.expected == ErrorCode::FAILED) {
            EXPECT_EQ(score, -7.f);
        }
    }
}

// The crop yields one value (3=1) where the detector reads two, so detection reports FAILED.
TEST(GlassesDetector, ShortOutputFails) {
    const std::string onePixel = qvtest::paramText({
        "Input data 0 1 data 0=112 1=50 2=1",
        "Crop hybridsequential0_dense1_fwd 1 1 data hybridsequential0_dense1_fwd 0=0 1=0 3=1 4=1 5=1",
    });
    const uint8_t zero = 0;
    GlassesDetector detector(threads(1), onePixel.c_str(), &zero, 0);
    GlassesLabel label;
    float score;
    EXPECT_EQ(detector.detectGlasses(kChip, label, score), ErrorCode::FAILED);
}

// Each bad model makes the constructor throw the same runtime_error. The cases are: weights 4
// bytes longer than the layers consume, an empty parameter text, and a text naming a layer type
// the loader lacks.
TEST(GlassesDetector, LoadingErrors) {
    const ConstantClassifier net(0.f, 1.f);
    std::vector<uint8_t> longer = net.weights.bytes;
    longer.resize(longer.size() + 4);
    struct Case {
        const char* name;
        const char* param;
        const std::vector<uint8_t>& weights;
    };
    const Case cases[] = {
        {"weights longer than the network", net.param.c_str(), longer},
        {"no parameter text", "", net.weights.bytes},
        {"not a parameter text", "7767517\n1 1\nNoSuchLayer x 0 1 x\n", net.weights.bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            GlassesDetector detector(threads(1), c.param, c.weights.data(), c.weights.size());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "There was an error loading the model file into memory");
        }
    }
}

// The detector is built from threads alone, which uses the compiled-in classifier. Chips are
// aligned from each photo's largest face, and both kinds of glasses must be labelled GLASSES.
TEST(GlassesDetectorReal, CompiledInClassifierOnRealFaces) {
    GlassesDetector detector(threads(4));
    struct Case {
        const char* photo;
        GlassesLabel label;
    };
    for (const Case& c : {Case{"conditions/eyeglasses_man_256.jpg", GlassesLabel::GLASSES},
                          Case{"conditions/sunglasses_man_256.jpg", GlassesLabel::GLASSES},
                          Case{"conditions/closed_eyes_359x479.jpg", GlassesLabel::NO_GLASSES},
                          Case{"faces_single/iu_750x750.jpg", GlassesLabel::NO_GLASSES}}) {
        SCOPED_TRACE(c.photo);
        const cv::Mat rgb = loadRgb(c.photo);
        const cv::Mat chip = alignedChip(rgb, largestFace(rgb));
        GlassesLabel label;
        float score = 0.f;
        ASSERT_EQ(detector.detectGlasses(chip, label, score), ErrorCode::NO_ERROR);
        EXPECT_EQ(label, c.label) << "score " << score;
        // Only the grey band counts: the same band in other colours scores the same.
        cv::Mat grey, recoloured;
        // Grey and back to three equal channels keeps each pixel's grey value, so the second run
        // must give exactly the same score.
        cv::cvtColor(chip, grey, cv::COLOR_RGB2GRAY);
        cv::cvtColor(grey, recoloured, cv::COLOR_GRAY2RGB);
        GlassesLabel again;
        float sameScore = 0.f;
        ASSERT_EQ(detector.detectGlasses(recoloured, again, sameScore), ErrorCode::NO_ERROR);
        EXPECT_EQ(sameScore, score);
    }
}

}  // namespace
