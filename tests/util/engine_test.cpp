/*
 * Tests how Engine finds and loads a model network from a directory. A tiny fully connected
 * network is written as a bin/params pair, a plain archive, or an archive of ModelCrypto
 * containers. A table of cases checks which source is tried first, which failure message comes
 * out, and that the loaded network computes the expected outputs. Other tests cover moving a
 * LoadedNetwork, the thread cap, the archive steps without building a network, and how the plain
 * archive is named.
 */
#include "util/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "nn/net.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/util/archive_test_support.h"
#include "util/crypto.h"

using namespace qvtest;
using Qelvaris::Util::Engine;
using Qelvaris::Util::LoadedNetwork;
using namespace Qelvaris::Util::Cryptography;
using ::testing::ThrowsMessage;

namespace {

const std::string MODEL_NAME = "tiny_model_v1.qelvaris.enc";
const std::string PLAIN_NAME = "tiny_model_v1.qelvaris";
const std::string DOWNLOAD_NAME = "download_tiny_model.sh";

// A network of four inputs and two outputs: out = W x + b.
const std::string PARAMS_TEXT =
    "7767517\n"
    "2 2\n"
    "Input        data 0 1 data 0=4 1=1 2=1\n"
    "InnerProduct fc   1 1 data out 0=2 1=1 2=8\n";
// The archive form of the parameters ends in a zero byte; the pair file and some cases use the
// text without it.
const std::string PARAMS_ENTRY = PARAMS_TEXT + '\0';
const float WEIGHTS[8] = {1, 2, 3, 4, -1, 0.5f, 0, 2};
const float BIAS[2] = {0.25f, -3};
// Worked example: 1·1+2·2+3·3+4·4+0.25 = 30.25, and −1+1+0+8−3 = 5.
const std::vector<float> EXPECTED_OUTPUT = {30.25f, 5};  // for the input 1, 2, 3, 4

std::string weightsFile() {
    // Four zero bytes, then eight weights and two biases: 4 + 32 + 8 = 44 bytes.
    std::string bytes(4, '\0');  // storage tag 0: raw float32
    bytes.append(reinterpret_cast<const char*>(WEIGHTS), sizeof WEIGHTS);
    bytes.append(reinterpret_cast<const char*>(BIAS), sizeof BIAS);
    return bytes;
}
const std::string WEIGHTS_ENTRY = weightsFile();

std::string encrypted(const std::string& plain) {
    std::vector<uint8_t> container;
    // Encrypts the whole text with a default ModelCrypto and an all-zero tag value.
    ModelCrypto().encryptBuffer(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), Tag{}, container);
    return bytesToString(container);
}

// A container in the right layout whose payload was enciphered under another
// key: what a model file made with a different key looks like.
std::string encryptedUnderAnotherKey(const std::string& plain) {
    // The header holds the length at byte 16 and the IV at byte 24; start stays 0 so the range is
    // the whole payload, and other header bytes stay zero.
    std::string container(ModelCrypto::HEADER_SIZE, '\0');
    const uint32_t length = static_cast<uint32_t>(plain.size());
    std::memcpy(&container[16], &length, 4);
    IV iv{};
    iv[0] = 42;
    std::memcpy(&container[24], iv.data(), iv.size());
    std::string payload = plain;
    CtrState state(iv);
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    // A 16-character text key, the size the Crypto text constructor requires.
    Crypto(std::string("another key, 16B")).xcryptBuffer(bytes, bytes, payload.size(), state);
    return container + payload;
}

// The two outputs of the tiny network for the input 1, 2, 3, 4.
std::vector<float> tinyOutput(const LoadedNetwork& network) {
    ncnn::Mat input(4);
    for (int i = 0; i < 4; ++i) input[i] = float(i + 1);
    ncnn::Extractor extractor = network.extractor();
    ncnn::Mat output;
    // Any failed step returns an empty vector, which then fails the comparison with
    // EXPECTED_OUTPUT instead of reading a missing output.
    if (extractor.input("data", input) != 0 || extractor.extract("out", output) != 0 || output.w != 2) return {};
    return std::vector<float>(&output[0], &output[0] + 2);
}

// Archive entry names: "model.qv" for the weights and "params.qv" for the parameters, matching the
// not-found messages in the cases.
std::vector<Entry> modelEntries(const std::string& weights, const std::string& params) {
    return {{"model.qv", weights}, {"params.qv", params}};
}

// Says where a successful load came from; only PlainArchive is expected to leave a log line.
enum class Source { Pair, PlainArchive, EncryptedArchive };

struct LoadCase {
    const char* what;
    // Whether the loader tries the loose .bin/.params pair before the archives.
    Engine::PlainPair pair;
    // Writes the model files into the directory.
    std::function<void(const std::string& dir)> prepare;
    // Where the network comes from when it loads.
    Source source;
    // Otherwise the exact message; "$" stands for the directory.
    std::string error;
};

// An empty string skips that file, which is how the half-pair cases leave one file out.
void writePair(const std::string& dir, const std::string& weights, const std::string& params) {
    if (!weights.empty()) writeFile(dir + "/tiny_model_v1.bin", weights);
    if (!params.empty()) writeFile(dir + "/tiny_model_v1.params", params);
}
void writePlain(const std::string& dir, Format format, Filter filter, const std::vector<Entry>& entries) {
    writeArchive(dir + "/" + PLAIN_NAME, format, filter, entries);
}
void writeEncrypted(const std::string& dir, Format format, Filter filter, const std::vector<Entry>& entries) {
    writeArchive(dir + "/" + MODEL_NAME, format, filter, entries);
}
std::vector<Entry> goodPlain() { return modelEntries(WEIGHTS_ENTRY, PARAMS_ENTRY); }
std::vector<Entry> goodEncrypted() { return modelEntries(encrypted(WEIGHTS_ENTRY), encrypted(PARAMS_ENTRY)); }

// Expected messages; "$" is replaced with the case directory before comparing.
const std::string MISSING = "Unable to open model file (" + MODEL_NAME + "). Be sure to run " + DOWNLOAD_NAME +
                            " and set the modelsPath correctly";
const std::string PAIR_FAILED = "There was an error loading model bin/params at path: $";
const std::string PLAIN_FAILED = "There was an error loading model file at path: $/" + PLAIN_NAME;
const std::string ENCRYPTED_FAILED = "There was an error loading model file at path: $/" + MODEL_NAME;

constexpr auto TRY = Engine::PlainPair::Try;
constexpr auto NONE = Engine::PlainPair::None;

// Built once as a function-local static, so a case's address gives its index for the directory
// name.
const std::vector<LoadCase>& loadCases() {
    static const std::vector<LoadCase> cases = {
        // Order of tries.
        {"pair first, archives untouched", TRY,
         [](auto& d) {
             // A junk plain archive shows that a good pair under TRY loads without the archives
             // being opened.
             writePair(d, WEIGHTS_ENTRY, PARAMS_TEXT);
             writeFile(d + "/" + PLAIN_NAME, "not an archive");
         },
         Source::Pair, ""},
        {"pair not tried without one", NONE,
         [](auto& d) {
             // Under NONE the good pair is ignored and the plain archive loads.
             writePair(d, WEIGHTS_ENTRY, PARAMS_TEXT);
             writePlain(d, Format::Tar, Filter::None, goodPlain());
         },
         Source::PlainArchive, ""},
        {"pair alone is not enough without one", NONE, [](auto& d) { writePair(d, WEIGHTS_ENTRY, PARAMS_TEXT); },
         Source::Pair, MISSING},
        {"half a pair (weights)", TRY, [](auto& d) { writePair(d, WEIGHTS_ENTRY, ""); }, Source::Pair, MISSING},
        {"half a pair (parameters), then the plain archive", TRY,
         [](auto& d) {
             // With only the parameters the pair is incomplete, so loading falls through to the
             // plain zip archive without error.
             writePair(d, "", PARAMS_TEXT);
             writePlain(d, Format::Zip, Filter::None, goodPlain());
         },
         Source::PlainArchive, ""},
        {"plain tar", NONE, [](auto& d) { writePlain(d, Format::Tar, Filter::None, goodPlain()); },
         Source::PlainArchive, ""},
        {"plain tar, gzip", TRY, [](auto& d) { writePlain(d, Format::Tar, Filter::Gzip, goodPlain()); },
         Source::PlainArchive, ""},
        {"encrypted tar", NONE, [](auto& d) { writeEncrypted(d, Format::Tar, Filter::None, goodEncrypted()); },
         Source::EncryptedArchive, ""},
        {"encrypted zip, gzip", TRY, [](auto& d) { writeEncrypted(d, Format::Zip, Filter::Gzip, goodEncrypted()); },
         Source::EncryptedArchive, ""},
        {"plain archive before the encrypted one", NONE,
         [](auto& d) {
             // The plain archive is tried before the encrypted name, so the junk encrypted file is
             // never read.
             writePlain(d, Format::Zip, Filter::Gzip, goodPlain());
             writeFile(d + "/" + MODEL_NAME, "not an archive");
         },
         Source::PlainArchive, ""},
        {"nothing", TRY, [](auto&) {}, Source::Pair, MISSING},
        // Archive contents.
        {"missing parameters", NONE,
         [](auto& d) {
             // The entry name is missing from the archive, so the failure names the key and not
             // the file.
             writePlain(d, Format::Tar, Filter::None, {{"model.qv", WEIGHTS_ENTRY}});
         },
         Source::Pair, "Unable to find archive for key: params.qv"},
        {"missing weights", NONE,
         [](auto& d) {
             writeEncrypted(d, Format::Tar, Filter::None, {{"params.qv", encrypted(PARAMS_ENTRY)}});
         },
         Source::Pair, "Unable to find archive for key: model.qv"},
        {"weights one byte long", NONE,
         [](auto& d) { writePlain(d, Format::Tar, Filter::None, modelEntries(WEIGHTS_ENTRY + '\0', PARAMS_ENTRY)); },
         Source::Pair, PLAIN_FAILED},
        {"weights one byte short", NONE,
         [](auto& d) {
             // The weights size must match what the parameters declare exactly: one byte more or
             // one byte less fails the plain load.
             writePlain(d, Format::Zip, Filter::None,
                        modelEntries(WEIGHTS_ENTRY.substr(0, WEIGHTS_ENTRY.size() - 1), PARAMS_ENTRY));
         },
         Source::Pair, PLAIN_FAILED},
        {"empty weights", NONE,
         [](auto& d) { writePlain(d, Format::Tar, Filter::None, modelEntries("", PARAMS_ENTRY)); }, Source::Pair,
         PLAIN_FAILED},
        {"encrypted weights one byte long", NONE,
         [](auto& d) {
             // An extra byte fails the same way inside encrypted containers.
             writeEncrypted(d, Format::Tar, Filter::Gzip,
                            modelEntries(encrypted(WEIGHTS_ENTRY + 'x'), encrypted(PARAMS_ENTRY)));
         },
         Source::Pair, ENCRYPTED_FAILED},
        {"parameter text without its NUL", NONE,
         [](auto& d) { writePlain(d, Format::Tar, Filter::None, modelEntries(WEIGHTS_ENTRY, PARAMS_TEXT)); },
         Source::PlainArchive, ""},
        {"encrypted parameter text without its NUL", NONE,
         [](auto& d) {
             // The parameter text is accepted with or without its final zero byte, whether plain
             // or encrypted.
             writeEncrypted(d, Format::Zip, Filter::None,
                            modelEntries(encrypted(WEIGHTS_ENTRY), encrypted(PARAMS_TEXT)));
         },
         Source::EncryptedArchive, ""},
        {"enciphered under another key", NONE,
         [](auto& d) {
             // Well-formed containers under another key decrypt to wrong bytes and fail only when
             // the network is built.
             writeEncrypted(
                 d, Format::Tar, Filter::None,
                 modelEntries(encryptedUnderAnotherKey(WEIGHTS_ENTRY), encryptedUnderAnotherKey(PARAMS_ENTRY)));
         },
         Source::Pair, ENCRYPTED_FAILED},
        {"entries too short for a container", NONE,
         [](auto& d) { writeEncrypted(d, Format::Tar, Filter::None, modelEntries("short", "short")); }, Source::Pair,
         "Model container is shorter than its header"},
        // A broken pair fails without falling back to the archives.
        {"pair with broken parameters", TRY,
         [](auto& d) {
             // A pair that is present but broken raises PAIR_FAILED even though a good plain
             // archive sits beside it.
             writePair(d, WEIGHTS_ENTRY, "7767517\n2 2\nNoSuchLayer x 0 1 data\n");
             writePlain(d, Format::Tar, Filter::None, goodPlain());
         },
         Source::Pair, PAIR_FAILED},
        {"pair with weights cut short", TRY,
         [](auto& d) {
             // Only the first 20 of the 44 weight bytes are written.
             writePair(d, WEIGHTS_ENTRY.substr(0, 20), PARAMS_TEXT);
             writePlain(d, Format::Tar, Filter::None, goodPlain());
         },
         Source::Pair, PAIR_FAILED},
    };
    return cases;
}

class EngineTest : public ScratchDirectory {};

TEST_F(EngineTest, LoadingMatrix) {
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(c.what);
        // Each case gets a subdirectory named by its index in the table, so files from one case
        // never reach another.
        const std::string models = dir + "/" + std::to_string(&c - loadCases().data());
        std::filesystem::create_directory(models);
        c.prepare(models);

        std::ostringstream log;
        auto logger = qvtest::makeLogger(log, spdlog::level::info, "%v");
        auto load = [&] { return Engine::loadNetwork(models, MODEL_NAME, DOWNLOAD_NAME, c.pair, 4, 4, logger); };

        if (!c.error.empty()) {
            std::string message = c.error;
            // Only the first "$" is replaced.
            if (auto at = message.find('$'); at != std::string::npos) message.replace(at, 1, models);
            EXPECT_THAT(load, ThrowsMessage<std::runtime_error>(message));
            continue;
        }
        std::optional<LoadedNetwork> loaded;
        // Calling emplace inside ASSERT_NO_THROW turns a throw into a recorded failure that stops
        // the test.
        ASSERT_NO_THROW(loaded.emplace(load()));
        EXPECT_EQ(tinyOutput(*loaded), EXPECTED_OUTPUT);

        const std::string found = "Found " + models + "/" + PLAIN_NAME + ", loading unencrypted model\n";
        // Only a plain-archive load logs, naming the archive; pair and encrypted loads log nothing
        // at info level.
        EXPECT_EQ(log.str(), c.source == Source::PlainArchive ? found : "");
    }
}

// The weights of an archive are used in place by the network; moving the loaded network must carry them along
// (under the address sanitizer a network left on freed weights is a reported fault).
TEST_F(EngineTest, MovedNetworkKeepsItsWeights) {
    writePlain(dir, Format::Tar, Filter::None, goodPlain());
    std::vector<LoadedNetwork> networks;
    {
        LoadedNetwork first = Engine::loadNetwork(dir, MODEL_NAME, DOWNLOAD_NAME, NONE, 4, 4, nullptr);
        // The inner scope ends first's lifetime after the move, so only the moved-to object still
        // holds the weights.
        networks.push_back(std::move(first));
    }
    networks.push_back(Engine::loadNetwork(dir, MODEL_NAME, DOWNLOAD_NAME, NONE, 4, 4, nullptr));
    // reserve beyond the current capacity reallocates and moves both networks; computing
    // afterwards shows the weights followed them.
    networks.reserve(16);  // moves both to new storage
    for (const LoadedNetwork& network : networks) EXPECT_EQ(tinyOutput(network), EXPECTED_OUTPUT);
}

TEST(LoadedNetworkThreads, CapBoundsTheConfiguredCountAndOneIsTheLeast) {
    const struct {
        uint32_t cap, configured, expected;
    } cases[] = {{4, 16, 4}, {8, 16, 8}, {8, 2, 2}, {4, 4, 4}, {4, 0, 1}};
    // A parameter text with only an input layer needs no weights, hence the null pointer and zero
    // size.
    static const char PARAMS[] = "7767517\n1 1\nInput data 0 1 data 0=4\n";
    for (const auto& c : cases) {
        const LoadedNetwork network = Engine::loadEmbeddedNetwork(PARAMS, nullptr, 0, c.cap, c.configured);
        EXPECT_EQ(network.threads(), c.expected) << "cap " << c.cap << ", configured " << c.configured;
    }
}

TEST_F(EngineTest, ArchiveStepsWithoutANetwork) {
    writeArchive(file("plain.qelvaris"), Format::Tar, Filter::None, goodPlain());
    std::vector<uint8_t> weights, params;
    Engine::loadModel(file("plain.qelvaris"), weights);
    EXPECT_EQ(bytesToString(weights), WEIGHTS_ENTRY);
    // The three-argument form also fills params, keeping its trailing zero byte.
    Engine::loadModel(file("plain.qelvaris"), weights, params);
    EXPECT_EQ(bytesToString(params), PARAMS_ENTRY) << "copied as stored";

    Tag tag;
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(i * 3);
    std::vector<uint8_t> container;
    // Only bytes 8 to 27 of the weights are enciphered (length 20, start 8), with a tag of bytes
    // 0, 3, 6 and so on.
    ModelCrypto().encryptChunk(reinterpret_cast<const uint8_t*>(WEIGHTS_ENTRY.data()), WEIGHTS_ENTRY.size(), 20, 8, tag,
                               container);
    writeArchive(file("model.qelvaris.enc"), Format::Zip, Filter::None,
                 {{"model.qv", bytesToString(container)}, {"params.qv", encrypted(PARAMS_TEXT)}});
    Tag readTag{};
    // decryptLoadModel returns the whole weights entry whatever the ciphered range, plus the
    // stored tag.
    Engine::decryptLoadModel(file("model.qelvaris.enc"), weights, readTag);
    EXPECT_EQ(bytesToString(weights), WEIGHTS_ENTRY);
    EXPECT_EQ(readTag, tag);
    Engine::decryptLoadModel(file("model.qelvaris.enc"), weights, params);
    // Parameters encrypted without a zero byte come back as stored, without one.
    EXPECT_EQ(bytesToString(params), PARAMS_TEXT);
}

TEST_F(EngineTest, PlainArchiveIsTheNameLessItsLastFourCharacters) {
    writeFile(file("m.qelvaris"), "");
    // The plain name is the given name less its last four characters, whatever they are, so
    // "m.qelvarisXXXX" also maps to "m.qelvaris".
    EXPECT_TRUE(Engine::doesUnencryptedModelFileExist(file("m.qelvaris.enc")));
    EXPECT_TRUE(Engine::doesUnencryptedModelFileExist(file("m.qelvarisXXXX")));
    // "m.qelvaris" less four characters is "m.qel", which does not exist.
    EXPECT_FALSE(Engine::doesUnencryptedModelFileExist(file("m.qelvaris")));
    // "/" is taken whole and exists, so it counts.
    EXPECT_TRUE(Engine::doesUnencryptedModelFileExist("/")) << "shorter than four characters: taken whole";
}

}  // namespace

namespace {

// The plain model archives that the modules read, through the same procedure.
TEST(EngineModelFiles, PlainArchivesOfTheModelsLoad) {
    const std::string models = qvtest::modelsPath("sdk");
    for (const std::string name : {"face_landmark_detector_v2.qelvaris.enc", "blink_detector_v1.qelvaris.enc",
                                   "spoof_v4.qelvaris.enc", "body_pose_estimator_v1.qelvaris.enc"}) {
        SCOPED_TRACE(name);
        std::ostringstream log;
        auto logger = qvtest::makeLogger(log, spdlog::level::info, "%v");
        std::optional<LoadedNetwork> loaded;
        ASSERT_NO_THROW(
            loaded.emplace(Engine::loadNetwork(models, name, "download.sh", Engine::PlainPair::None, 4, 4, logger)));
        // The log shows that each model loaded from its plain archive, named by dropping the last
        // four characters.
        EXPECT_EQ(log.str(),
                  "Found " + models + "/" + name.substr(0, name.size() - 4) + ", loading unencrypted model\n");
        // A non-empty layer list shows that a real network was built.
        EXPECT_FALSE(loaded->net().layers().empty());
    }
}

}  // namespace
