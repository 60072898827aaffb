/*
 * Tests the NCNN face recognition engine directly: how it finds a model on disk, which blob names
 * and input scaling each model uses, and how it reports bad models, bad outputs and bad chips.
 * Tiny networks are written under a model's base name, so the values that come back show both
 * which network was loaded and what input it saw. The Engine helper builds the configuration and a
 * capturing logger before the engine and keeps them alive alongside it. Construction errors are
 * read back as exception text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "face_recognizer_test_support.h"
#include "modules/face_recognizer_ncnn.h"
#include "modules/recognition_models.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

const std::string QVV5_BASE = "face_recognition_cpu_v5";

// output[o] = mean of channel o % 3 plus o: each output tells the network apart and shows the input values.
TinyNetwork meansNetwork(int outputs, std::string const& input = "data", std::string const& output = "fc1") {
    // Worked example: for a uniform chip of 255s read unscaled, outputs 0, 1 and 2 give 255, 256
    // and 257.
    return TinyNetwork(
        input, output, outputs, [](int o, int c) { return c == o % 3 ? 1.f : 0.f; },
        [](int o) { return static_cast<float>(o); });
}

std::shared_ptr<Facechip> uniformChip(uint8_t value) {
    return makeChip(cv::Mat(112, 112, CV_8UC3, cv::Scalar::all(value)));
}

// The fields are declared in construction order, so options and log exist before the engine and
// are destroyed after it.
struct Engine {
    ConfigurationOptions options;
    CapturingLogger log;
    std::unique_ptr<FaceRecognizerNCNN> engine;
    Engine(FacialRecognitionModel model, std::string const& modelsPath) {
        options.fr_model = model;
        options.models_path = modelsPath;
        engine = std::make_unique<FaceRecognizerNCNN>(options, threads(1), log.logger);
    }
    std::vector<float> extract(std::shared_ptr<Facechip> const& chip) {
        Faceprint faceprint;
        // A failed extraction is recorded by the expectation, but the vector is still returned, so
        // a caller's size check fails as well.
        EXPECT_EQ(engine->getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
        return faceprint.feature_vector;
    }
};

// Returns an empty string when construction succeeds; only runtime_error is caught, so any other
// exception ends the test.
std::string constructionError(FacialRecognitionModel model, std::string const& modelsPath) {
    try {
        Engine e(model, modelsPath);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(FaceRecognizerNCNN, LiteIsCompiledInAndGives128RawValues) {
    // LITE needs no models path.
    Engine lite(FacialRecognitionModel::LITE, "");
    Faceprint faceprint;
    // A 300-value vector and a model name are set first, so the call must replace the vector
    // rather than append to it, and must leave the name as it was.
    faceprint.feature_vector.assign(300, 1.f);
    faceprint.model_name = "kept";
    const auto chip = makeChip(loadRgb("aligned_112/qeng_Tom_Hanks.jpg"));
    ASSERT_EQ(lite.engine->getFaceFeatureVector(chip, faceprint), ErrorCode::NO_ERROR);
    ASSERT_EQ(faceprint.feature_vector.size(), 128u);
    EXPECT_EQ(faceprint.model_name, "kept");
    double squares = 0;
    for (float v : faceprint.feature_vector) squares += v * v;
    // The sum of squares stays away from 1, so this engine hands back the network output without
    // normalising it.
    EXPECT_GT(std::abs(squares - 1.0), 0.01);  // raw, not yet normalised
    // A second extraction must give exactly the same values.
    EXPECT_EQ(lite.extract(chip), faceprint.feature_vector);
}

TEST(FaceRecognizerNCNN, PlainPairIsTriedFirstThenThePlainArchive) {
    ModelsDir dir;
    // The archive holds a 6-output network and the pair later holds an 8-output one, so the
    // returned size shows which file was loaded.
    dir.writeArchive(QVV5_BASE + ".qelvaris", meansNetwork(6));

    // Only the weights file of the pair: the archive is loaded, with an info line naming it.
    dir.write(QVV5_BASE + ".bin", "not used");
    {
        Engine e(FacialRecognitionModel::QVV5, dir.str());
        EXPECT_EQ(e.extract(uniformChip(10)).size(), 6u);
        EXPECT_NE(
            e.log.lines().find("info Found " + dir.str() + "/" + QVV5_BASE + ".qelvaris, loading unencrypted model"),
            std::string::npos);
    }
    // Both files of the pair: the pair is loaded and no archive is tried.
    dir.writePair(QVV5_BASE, meansNetwork(8));
    {
        Engine e(FacialRecognitionModel::QVV5, dir.str());
        EXPECT_EQ(e.extract(uniformChip(10)).size(), 8u);
        // Loading the pair logs nothing at all.
        EXPECT_EQ(e.log.lines(), "");
    }
}

TEST(FaceRecognizerNCNN, MissingModelNamesItsFileAndDownloadScript) {
    const struct {
        FacialRecognitionModel model;
        const char* file;
        const char* script;
    } models[] = {
        {FacialRecognitionModel::LITE_V2, LITE_V2_MODEL_NAME, LITE_V2_DOWNLOAD_NAME},
        {FacialRecognitionModel::FULL, QVV4_MODEL_NAME, QVV4_DOWNLOAD_NAME},
        {FacialRecognitionModel::QVV5, QVV5_MODEL_NAME, QVV5_DOWNLOAD_NAME},
        {FacialRecognitionModel::QVV6, QVV6_MODEL_NAME, QVV6_DOWNLOAD_NAME},
    };
    ModelsDir dir;
    // With only a weights file present, every model still reports its own encrypted file and
    // download script.
    dir.write(QVV5_BASE + ".bin", "half a pair");  // a half pair is not a model
    for (auto const& m : models) {
        EXPECT_EQ(constructionError(m.model, dir.str()), std::string("Unable to open model file (") + m.file +
                                                             "). Be sure to run " + m.script +
                                                             " and set the modelsPath correctly");
    }
    // These pin the QVV5 file and script names that the other tests rely on.
    EXPECT_EQ(std::string(QVV5_MODEL_NAME), "face_recognition_cpu_v5.qelvaris.enc");
    EXPECT_EQ(std::string(QVV5_DOWNLOAD_NAME), "download_face_recognition_qvv5_cpu.sh");
}

TEST(FaceRecognizerNCNN, BrokenPlainPairFailsWithoutFallingBack) {
    const TinyNetwork good = meansNetwork(4);
    // Drops the last 8 bytes, two floats, so the weights no longer fill the network.
    const std::vector<uint8_t> cut(good.weights.begin(), good.weights.end() - 8);
    ModelsDir invalidParams, shortWeights;
    // A good archive sits next to each broken pair, so a passing construction would mean the
    // engine fell back to the archive.
    for (ModelsDir const* dir : {&invalidParams, &shortWeights}) dir->writeArchive(QVV5_BASE + ".qelvaris", good);
    invalidParams.write(QVV5_BASE + ".params", "this is not a network");
    invalidParams.write(QVV5_BASE + ".bin", good.weights.data(), good.weights.size());
    shortWeights.write(QVV5_BASE + ".params", good.param);
    shortWeights.write(QVV5_BASE + ".bin", cut.data(), cut.size());
    for (ModelsDir const* dir : {&invalidParams, &shortWeights}) {
        EXPECT_EQ(constructionError(FacialRecognitionModel::QVV5, dir->str()),
                  "There was an error loading model bin/params at path: " + dir->str());
    }
}

TEST(FaceRecognizerNCNN, UnknownModelIsRefused) {
    // The value 5 is cast straight to the enum, and construction must refuse it.
    EXPECT_EQ(constructionError(static_cast<FacialRecognitionModel>(5), "/nonexistent"), "Unsupported model selected!");
}

TEST(FaceRecognizerNCNN, BlobNamesAndInputConventionFollowTheModel) {
    const struct {
        FacialRecognitionModel model;
        const char* input;
        const char* output;
        float expectedMean;  // for a chip of 255s
    } models[] = {
        {FacialRecognitionModel::LITE_V2, "input.1", "1115", 1.f},
        {FacialRecognitionModel::FULL, "data", "fc1", 255.f},
        {FacialRecognitionModel::QVV5, "data", "fc1", 255.f},
        {FacialRecognitionModel::QVV6, "input", "output", 1.f},
    };
    for (auto const& m : models) {
        SCOPED_TRACE(m.input);
        ModelsDir dir;
        // FULL accepts only 512 outputs (see WrongOutputsAreFailures); the other models get three.
        const int outputs = m.model == FacialRecognitionModel::FULL ? 512 : 3;
        const std::string modelFile = findRecognitionModel(m.model)->modelFile;
        // The pair is written under the model file name up to its first dot, so
        // face_recognition_cpu_v5.qelvaris.enc gives face_recognition_cpu_v5.
        dir.writePair(modelFile.substr(0, modelFile.find('.')), meansNetwork(outputs, m.input, m.output));
        Engine e(m.model, dir.str());
        const auto values = e.extract(uniformChip(255));
        ASSERT_EQ(values.size(), static_cast<size_t>(outputs));
        // A chip of 255s gives a mean of 1 where the model scales its input to 0..1 and 255 where
        // it reads raw bytes; output o adds o.
        for (int o = 0; o < 3; o++) EXPECT_NEAR(values[o], m.expectedMean + o, 1e-4) << "output " << o;
    }
}

TEST(FaceRecognizerNCNN, WrongOutputsAreFailures) {
    const struct {
        const char* what;
        FacialRecognitionModel model;
        std::string base;
        std::string param;  // empty: a means network of 100 values
    } cases[] = {
        {"FULL gives 100 values instead of 512", FacialRecognitionModel::FULL, "face_recognition_cpu_v4", ""},
        {"output is an image, not a vector", FacialRecognitionModel::QVV5, QVV5_BASE,
         "7767517\n2 2\nInput data 0 1 data 0=112 1=112 2=3\nReLU fc1 1 1 data fc1\n"},
        {"output blob missing", FacialRecognitionModel::QVV5, QVV5_BASE,
         "7767517\n2 2\nInput data 0 1 data 0=112 1=112 2=3\nReLU other 1 1 data other\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ModelsDir dir;
        if (c.param.empty()) {
            dir.writePair(c.base, meansNetwork(100));
        } else {
            // The hand-written networks have only an Input and a ReLU, with no weights, so an
            // empty weights file completes the pair.
            dir.write(c.base + ".params", c.param);
            dir.write(c.base + ".bin", "");
        }
        Engine e(c.model, dir.str());
        Faceprint faceprint;
        // The preset vector must survive each failure, and the log must hold an error line.
        faceprint.feature_vector = {1.f, 2.f};
        EXPECT_EQ(e.engine->getFaceFeatureVector(uniformChip(100), faceprint), ErrorCode::FAILED);
        EXPECT_EQ(faceprint.feature_vector, std::vector<float>({1.f, 2.f}));
        EXPECT_NE(e.log.lines().find("error"), std::string::npos);
    }
}

TEST(FaceRecognizerNCNN, ChipWithoutPixelsIsAFailure) {
    Engine lite(FacialRecognitionModel::LITE, "");
    Faceprint faceprint;
    // An empty chip and a null pointer both fail without touching the vector.
    EXPECT_EQ(lite.engine->getFaceFeatureVector(std::make_shared<Facechip>(), faceprint), ErrorCode::FAILED);
    EXPECT_EQ(lite.engine->getFaceFeatureVector(nullptr, faceprint), ErrorCode::FAILED);
    EXPECT_TRUE(faceprint.feature_vector.empty());
}
