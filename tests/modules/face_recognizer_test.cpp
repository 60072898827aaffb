/*
 * Tests the recogniser layer above the engine: 16-bit quantisation and packing of feature vectors,
 * model name lookup, normalisation, the 250-row projection the full model uses when compressing,
 * and identity separation on real photographs. TinyRecognizer writes a tiny network as a plain
 * pair into a model directory, so each test can work out the expected embedding by hand.
 * Compressed vectors hold two int16 values per float slot, and unpack reads them back for
 * checking. On failure, a caller's feature vector is left as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "face_recognizer_test_support.h"
#include "modules/face_detector.h"
#include "modules/face_recognizer.h"
#include "tests/common/paths.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

std::vector<int16_t> unpack(std::vector<float> const& slots) {
    // Each float slot holds two int16 values, so n slots give 2n values; the copy covers exactly
    // the bytes of the slots, with the lower-addressed half first.
    std::vector<int16_t> values(slots.size() * 2);
    std::memcpy(values.data(), slots.data(), values.size() * sizeof(int16_t));
    return values;
}

// For normalised vectors the dot product is the cosine similarity, between -1 and 1.
float similarity(Faceprint const& a, Faceprint const& b) {
    return FaceRecognizer::dotProduct(a.feature_vector, b.feature_vector);
}

// A recogniser over a tiny network of `outputs` values put in place of `modelFile` (plain pair).
struct TinyRecognizer {
    ModelsDir dir;
    ConfigurationOptions options;
    CapturingLogger log;
    std::unique_ptr<FaceRecognizer> recognizer;
    // Fields come in construction order: dir, options and log exist before the recogniser, which
    // is built last from the directory's path.
    TinyRecognizer(FacialRecognitionModel model, std::string const& base, TinyNetwork const& net, bool compress) {
        dir.writePair(base, net);
        options.fr_model = model;
        options.models_path = dir.str();
        options.fr_vector_compression = compress;
        recognizer = std::make_unique<FaceRecognizer>(options, threads(1), log.logger);
    }
};

TinyNetwork fullNetwork(std::function<float(int, int)> const& weight, std::function<float(int)> const& bias) {
    // FULL accepts 512 outputs, so these networks have that size.
    return TinyNetwork("data", "fc1", 512, weight, bias);
}

// Three different channel values make the embedding depend on every weight column.
std::shared_ptr<Facechip> colourChip() { return makeChip(cv::Mat(112, 112, CV_8UC3, cv::Scalar(200, 60, 10))); }

}  // namespace

TEST(FaceRecognizerQuantization, RoundsHalvesAwayFromZeroAndSaturates) {
    const float nearestBelowOne = std::nextafter(1.f, 0.f);
    // Each value v becomes v x 32768, rounded half away from zero and clipped to -32768..32767.
    // For example, 0.1 gives 3276.8 and so 3277; 2.5 / 32768 gives 3, not the even 2; the float
    // just below 1 gives 32767.998, which rounds to 32768 and is clipped to 32767.
    const struct {
        float value;
        int16_t expected;
    } cases[] = {
        {0.f, 0},
        {-0.f, 0},
        {0.5f, 16384},
        {-0.5f, -16384},
        {-1.f, -32768},
        {1.f, 32767},  // 32768 does not fit: saturated, not wrapped to -32768
        {nearestBelowOne, 32767},
        {0.5f / 32768, 1},    // t = 0.5
        {-0.5f / 32768, -1},  // t = -0.5
        {0.49f / 32768, 0},
        {1.5f / 32768, 2},
        {2.5f / 32768, 3},
        {-2.5f / 32768, -3},
        {0.1f, 3277},  // 3276.8
    };
    for (auto const& c : cases) {
        // Pairing each value with a zero fills exactly one slot, so the packed vector has size 1.
        std::vector<float> values = {c.value, 0.f};
        ASSERT_EQ(FaceRecognizer::quantizeAndPack(values), ErrorCode::NO_ERROR);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(unpack(values)[0], c.expected) << "value " << c.value;
    }
}

TEST(FaceRecognizerQuantization, RefusesNonFiniteValuesAndKeepsTheInput) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The bad value is second, so every element has to be checked before anything is written.
        std::vector<float> values = {0.25f, bad, 0.5f, 0.f};
        EXPECT_EQ(FaceRecognizer::quantizeAndPack(values), ErrorCode::FAILED);
        ASSERT_EQ(values.size(), 4u);
        // On failure the input is kept whole, with its four floats unchanged.
        EXPECT_EQ(values[0], 0.25f);
    }
}

TEST(FaceRecognizerQuantization, PacksTwoLittleEndianValuesPerSlot) {
    // By the rounding rules these quantise to 1, -1, 16384 and -16384; the expected bytes fix
    // their order and their byte order inside the two slots.
    std::vector<float> values = {1.f / 32768, -1.f / 32768, 0.5f, -0.5f};
    ASSERT_EQ(FaceRecognizer::quantizeAndPack(values), ErrorCode::NO_ERROR);
    ASSERT_EQ(values.size(), 2u);
    unsigned char bytes[8];
    std::memcpy(bytes, values.data(), sizeof(bytes));
    const unsigned char expected[8] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x40, 0x00, 0xC0};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);

    // An odd count is padded with a zero value.
    std::vector<float> odd = {0.5f, 0.5f, -0.5f};
    ASSERT_EQ(FaceRecognizer::quantizeAndPack(odd), ErrorCode::NO_ERROR);
    EXPECT_EQ(unpack(odd), std::vector<int16_t>({16384, 16384, -16384, 0}));
    std::vector<float> empty;
    // An empty vector packs to an empty vector, with no padding slot.
    EXPECT_EQ(FaceRecognizer::quantizeAndPack(empty), ErrorCode::NO_ERROR);
    EXPECT_TRUE(empty.empty());
}

TEST(FaceRecognizerModels, NamesMapBothWays) {
    // Lookup is exact: the full model answers only to qvv4, and names differing in case, by a
    // trailing space or by being a prefix are refused, with the name in the message.
    const std::pair<const char*, FacialRecognitionModel> names[] = {{"lite", FacialRecognitionModel::LITE},
                                                                    {"lite_v2", FacialRecognitionModel::LITE_V2},
                                                                    {"qvv4", FacialRecognitionModel::FULL},
                                                                    {"qvv5", FacialRecognitionModel::QVV5},
                                                                    {"qvv6", FacialRecognitionModel::QVV6}};
    for (auto const& [name, model] : names) EXPECT_EQ(FaceRecognizer::getModel(name), model) << name;
    EXPECT_EQ(FaceRecognizer::QVV4_MODEL_STRING, "qvv4");
    for (std::string const& bad : std::vector<std::string>{"LITE", "qvv5 ", "", "full", "lite_v", "qvv"}) {
        try {
            FaceRecognizer::getModel(bad);
            ADD_FAILURE() << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported model name: " + bad);
        }
    }
    // GPU support is reported per model: LITE_V2 has none and FULL has it.
    EXPECT_FALSE(FaceRecognizer::hasGpuSupport(FacialRecognitionModel::LITE_V2));
    EXPECT_TRUE(FaceRecognizer::hasGpuSupport(FacialRecognitionModel::FULL));
}

TEST(FaceRecognizer, LiteGivesNormalisedOrPackedVectors) {
    const auto chip = makeChip(loadRgb("aligned_112/qeng_Tom_Hanks.jpg"));
    for (bool compress : {false, true}) {
        ConfigurationOptions options;
        options.fr_model = FacialRecognitionModel::LITE;
        options.models_path = "";
        options.fr_vector_compression = compress;
        CapturingLogger log;
        FaceRecognizer recognizer(options, threads(1), log.logger);
        EXPECT_EQ(recognizer.getModelName(), "lite");
        ModelOptions modelOptions;
        // The option is first set to the opposite value, so the test sees getModelOptions
        // overwrite it.
        modelOptions.fr_vector_compression = !compress;
        recognizer.getModelOptions(modelOptions);
        EXPECT_EQ(modelOptions.fr_vector_compression, compress);

        Faceprint faceprint;
        ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
        if (!compress) {
            ASSERT_EQ(faceprint.feature_vector.size(), 128u);
            EXPECT_NEAR(FaceRecognizer::dotProduct(faceprint.feature_vector, faceprint.feature_vector), 1.f, 1e-5);
        } else {
            // 128 values packed two per slot give 64 slots.
            ASSERT_EQ(faceprint.feature_vector.size(), 64u);
            int64_t squares = 0;
            for (int16_t q : unpack(faceprint.feature_vector)) squares += int64_t{q} * q;
            // Each int16 is about v x 2^15, so its square is about v² x 2^30; scaling the sum by
            // 2^-30 recovers the squared norm, which is 1 for a normalised vector.
            EXPECT_NEAR(squares * std::pow(2.0, -30), 1.0, 1e-3);
        }
    }
}

TEST(FaceRecognizer, FullProjectsTo250ValuesOnlyWithCompression) {
    auto weight = [](int o, int c) { return std::sin(0.37f * o + 1.3f * c); };
    auto bias = [](int o) { return std::cos(0.11f * o); };
    // cv::Size is width by height, so the projection has 250 rows of 512 columns.
    const cv::Mat projection = cv::imread(qvtest::modelsPath("embedded/projection_250x512.tiff"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(projection.size(), cv::Size(512, 250));

    // The raw embedding of the uniform chip, computed here: means 200, 60, 10.
    cv::Mat raw(512, 1, CV_32F);
    // With a uniform chip, each channel average is the channel value itself, so output o is its
    // weights times 200, 60 and 10 plus its bias.
    for (int o = 0; o < 512; o++)
        raw.at<float>(o) = weight(o, 0) * 200 + weight(o, 1) * 60 + weight(o, 2) * 10 + bias(o);

    for (bool compress : {false, true}) {
        TinyRecognizer full(FacialRecognitionModel::FULL, "face_recognition_cpu_v4", fullNetwork(weight, bias),
                            compress);
        EXPECT_EQ(full.recognizer->getModelName(), "qvv4");
        Faceprint faceprint;
        ASSERT_EQ(full.recognizer->getFaceFeatureVector(colourChip(), faceprint), ErrorCode::NO_ERROR);
        if (!compress) {
            ASSERT_EQ(faceprint.feature_vector.size(), 512u);
            const cv::Mat expected = raw / cv::norm(raw);
            // Every 97th value is checked: indices 0, 97, ..., 485.
            for (int i = 0; i < 512; i += 97) EXPECT_NEAR(faceprint.feature_vector[i], expected.at<float>(i), 1e-4);
        } else {
            // Compression first projects to 250 values, which pack into 125 slots.
            ASSERT_EQ(faceprint.feature_vector.size(), 125u);
            cv::Mat projected = projection * raw;
            projected /= cv::norm(projected);
            const auto values = unpack(faceprint.feature_vector);
            // The expected value is the projected raw embedding, renormalised and scaled by 32768,
            // within 2 quantisation steps.
            for (int i = 0; i < 250; i++) EXPECT_NEAR(values[i], projected.at<float>(i) * 32768, 2.0) << i;
        }
    }
}

TEST(FaceRecognizer, OtherModelsAreNotProjected) {
    TinyRecognizer qvv5(FacialRecognitionModel::QVV5, "face_recognition_cpu_v5",
                        TinyNetwork(
                            "data", "fc1", 512, [](int o, int c) { return float(o % 7 - c); }, [](int) { return 1.f; }),
                        true);
    Faceprint faceprint;
    ASSERT_EQ(qvv5.recognizer->getFaceFeatureVector(colourChip(), faceprint), ErrorCode::NO_ERROR);
    // 512 outputs compressed without projection give 256 slots.
    EXPECT_EQ(faceprint.feature_vector.size(), 256u);
    EXPECT_EQ(qvv5.recognizer->getModelName(), "qvv5");
}

TEST(FaceRecognizer, EmbeddingsWithoutDirectionAreFailures) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        float weight, bias;
    } cases[] = {{"all zero", 0.f, 0.f}, {"infinite", 0.f, inf}, {"NaN", 0.f, std::nanf("")}};
    for (auto const& c : cases) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compress ? " compressed" : ""));
            TinyRecognizer qvv5(
                FacialRecognitionModel::QVV5, "face_recognition_cpu_v5",
                TinyNetwork(
                    "data", "fc1", 128, [&](int, int) { return c.weight; }, [&](int) { return c.bias; }),
                compress);
            Faceprint faceprint;
            faceprint.feature_vector = {0.5f};
            EXPECT_EQ(qvv5.recognizer->getFaceFeatureVector(colourChip(), faceprint), ErrorCode::FAILED);
            // The preset vector survives the failure.
            EXPECT_EQ(faceprint.feature_vector, std::vector<float>({0.5f}));
        }
    }
}

TEST(FaceRecognizerPhotos, AlignedPairsOfTheSamePersonScoreAboveEveryOtherPair) {
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;
    CapturingLogger log;
    FaceRecognizer recognizer(options, threads(1), log.logger);
    // Each line names two aligned chip files and a flag that is nonzero when they show the same
    // person; blank lines and lines starting with # are skipped.
    std::ifstream pairs(dataPath("aligned_112/pairs.txt"));
    ASSERT_TRUE(pairs);
    std::map<std::string, Faceprint> faceprints;
    // Caches one faceprint per file, so a chip named in several pairs is extracted only once.
    auto faceprintOf = [&](std::string const& file) -> Faceprint const& {
        auto it = faceprints.find(file);
        if (it == faceprints.end()) {
            Faceprint f;
            EXPECT_EQ(recognizer.getFaceFeatureVector(makeChip(loadRgb("aligned_112/" + file)), f),
                      ErrorCode::NO_ERROR);
            it = faceprints.emplace(file, f).first;
        }
        return it->second;
    };
    // Normalised dot products lie in -1..1, so any real score replaces these starting values.
    float lowestSame = 2.f, highestDifferent = -2.f;
    std::string line;
    while (std::getline(pairs, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string a, b;
        int same;
        fields >> a >> b >> same;
        const float s = similarity(faceprintOf(a), faceprintOf(b));
        if (same) {
            lowestSame = std::min(lowestSame, s);
        } else {
            highestDifferent = std::max(highestDifferent, s);
        }
    }
    // Every same-person pair must score above every different-person pair, so one threshold
    // separates them.
    EXPECT_GT(lowestSame, highestDifferent);
}

TEST(FaceRecognizerPhotos, SameIdentityScoresAboveEveryOtherIdentityThroughDetectAlignExtract) {
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;
    CapturingLogger log;
    FaceDetector detector(options, threads(1), log.logger);
    FaceRecognizer recognizer(options, threads(1), log.logger);
    // Each photo carries a person number; 14 photos give 91 pairs to compare.
    const std::vector<std::pair<int, const char*>> photos = {
        {1, "person_1_1.jpg"}, {1, "person_1_2.jpg"},  {1, "person_1_3.jpg"}, {2, "person_2_1.jpg"},
        {2, "person_2_2.jpg"}, {3, "person_3_1.jpeg"}, {3, "person_3_2.jpg"}, {3, "person_3_3.jpeg"},
        {4, "person_4_1.jpg"}, {4, "person_4_2.jpg"},  {5, "person_5_1.jpg"}, {5, "person_5_2.png"},
        {6, "person_6_1.jpg"}, {6, "person_6_2.jpg"}};
    std::vector<Faceprint> faceprints;
    for (auto const& [person, file] : photos) {
        SCOPED_TRACE(file);
        const cv::Mat image = loadRgb(std::string("identity_pairs/") + file);
        std::vector<FaceBoxAndLandmarks> faces;
        ASSERT_EQ(detector.detectFaces(image, faces), ErrorCode::NO_ERROR);
        ASSERT_FALSE(faces.empty());
        // Only the face with the largest box area is aligned and extracted.
        const auto largest = std::max_element(faces.begin(), faces.end(),
                                              [](auto const& a, auto const& b) { return area(a) < area(b); });
        auto chip = std::make_shared<Facechip>();
        chip->allocate(112, 112);
        // The view wraps the chip's own buffer, so alignFace writes straight into the chip.
        cv::Mat chipView(112, 112, CV_8UC3, chip->getData());
        ASSERT_EQ(FaceRecognizer::alignFace(image, *largest, chipView, 0, 0, 0, 0, 1.f), ErrorCode::NO_ERROR);
        // Had alignFace reallocated the view, the chip would stay blank; the unchanged data
        // pointer shows the pixels landed in the chip.
        ASSERT_EQ(chipView.data, chip->getData());
        Faceprint faceprint;
        ASSERT_EQ(recognizer.getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
        faceprints.push_back(faceprint);
    }
    float lowestSame = 2.f, highestDifferent = -2.f;
    for (size_t i = 0; i < photos.size(); i++) {
        for (size_t j = i + 1; j < photos.size(); j++) {
            const float s = similarity(faceprints[i], faceprints[j]);
            if (photos[i].first == photos[j].first) {
                lowestSame = std::min(lowestSame, s);
            } else {
                highestDifferent = std::max(highestDifferent, s);
            }
        }
    }
    EXPECT_GT(lowestSame, highestDifferent);
}
