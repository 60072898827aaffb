/*
 * Tests how SDK::Impl and the SDK facade start up. Each environment variable is read into
 * InternalConfig with its default, clamp and info line, and QV_LOG_LEVEL sets the level of a
 * logger private to each SDK, which has a fixed line format. The tests also cover the GPU refusal,
 * batch sizes raising limits in the Impl's own copy of the options, the hint that names a download
 * script when a recognition model file is absent, and the facade constructors. Tests start from
 * CleanEnvironment and capture output, so log lines can be matched exactly through infoLine.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "nn/cpus.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"
#include "tests/common/settings.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;
using qvtest::captureOutput;
using qvtest::CleanEnvironment;
using qvtest::contains;
using qvtest::liteOptions;

namespace {

// The name expected on each SDK's logger and in every log line.
const std::string LOGGER_NAME = "Qelvaris_SDK_v1.6.25368";

// A whole info line as the logger prints it after the timestamp, so a match covers name, level and
// text together.
std::string infoLine(const std::string& text) { return "[" + LOGGER_NAME + "] [info] " + text + "\n"; }

}  // namespace

TEST(SdkStartupTest, EnvironmentSettings) {
    // usable_cpus is the ceiling for numThreads, and the three strings give values below, at and
    // above it. With one CPU, belowHardware is 1, the same as hardware.
    const uint32_t hardware = static_cast<uint32_t>(ncnn::usable_cpus());  // the CPUs the process may use
    const std::string hardwareText = std::to_string(hardware);
    const std::string aboveHardware = std::to_string(hardware + 5);
    const std::string belowHardware = std::to_string(hardware > 1 ? hardware - 1 : 1);

    using Field = std::function<long long(InternalConfig const&)>;
    // Each Field reads one InternalConfig member widened to long long, so a single table can
    // compare its integer and bool members.
    const Field retries = [](InternalConfig const& c) { return c.numDbRetries; };
    const Field frequency = [](InternalConfig const& c) { return c.dbNotificationCheckFrequency; };
    const Field fdHeight = [](InternalConfig const& c) { return c.initFdImgHeight; };
    const Field fdWidth = [](InternalConfig const& c) { return c.initFdImgWidth; };
    const Field hosted = [](InternalConfig const& c) { return c.hostedDatabase; };
    const Field strict = [](InternalConfig const& c) { return c.requireStrictCollectionSync; };
    const Field threads = [](InternalConfig const& c) { return c.numThreads; };

    // For the boolean variables, any capitalisation of true is logged as lower-case true. Any
    // other value is read as false and logs nothing.
    struct Case {
        const char* variable;
        const char* value;  // nullptr: unset
        Field field;
        long long expected;
        std::string line;  // the info line expected, empty: none for this variable
    };
    // NUM_DB_RETRIES keeps leading digits (" 12abc" gives 12), reads "many" as 0, turns negatives
    // into 1 and clamps overflow to INT_MAX. Frequency and image sizes turn 0, negative, empty or
    // non-numeric values into 1. OMP_NUM_THREADS accepts only values from 1 up to the CPU count
    // and otherwise uses the CPU count. Every set variable echoes its raw value in the info line.
    const Case cases[] = {
        {"NUM_DB_RETRIES", nullptr, retries, 6, ""},
        {"NUM_DB_RETRIES", "3", retries, 3, "NUM_DB_RETRIES environment variable set to 3"},
        {"NUM_DB_RETRIES", "0", retries, 0, "NUM_DB_RETRIES environment variable set to 0"},
        {"NUM_DB_RETRIES", "-5", retries, 1, "NUM_DB_RETRIES environment variable set to -5"},
        {"NUM_DB_RETRIES", "many", retries, 0, "NUM_DB_RETRIES environment variable set to many"},
        {"NUM_DB_RETRIES", " 12abc", retries, 12, "NUM_DB_RETRIES environment variable set to  12abc"},
        {"NUM_DB_RETRIES", "99999999999", retries, INT_MAX, "NUM_DB_RETRIES environment variable set to 99999999999"},
        {"DB_NOTIFICATION_CHECK_FREQUENCY", nullptr, frequency, 30, ""},
        {"DB_NOTIFICATION_CHECK_FREQUENCY", "45", frequency, 45,
         "DB_NOTIFICATION_CHECK_FREQUENCY environment variable set to 45"},
        {"DB_NOTIFICATION_CHECK_FREQUENCY", "0", frequency, 1,
         "DB_NOTIFICATION_CHECK_FREQUENCY environment variable set to 0"},
        {"DB_NOTIFICATION_CHECK_FREQUENCY", "-7", frequency, 1,
         "DB_NOTIFICATION_CHECK_FREQUENCY environment variable set to -7"},
        {"DB_NOTIFICATION_CHECK_FREQUENCY", "", frequency, 1,
         "DB_NOTIFICATION_CHECK_FREQUENCY environment variable set to "},
        {"INIT_FD_IMG_HEIGHT", nullptr, fdHeight, 720, ""},
        {"INIT_FD_IMG_HEIGHT", "480", fdHeight, 480, "INIT_FD_IMG_HEIGHT environment variable set to 480"},
        {"INIT_FD_IMG_HEIGHT", "x", fdHeight, 1, "INIT_FD_IMG_HEIGHT environment variable set to x"},
        {"INIT_FD_IMG_WIDTH", nullptr, fdWidth, 1280, ""},
        {"INIT_FD_IMG_WIDTH", "640", fdWidth, 640, "INIT_FD_IMG_WIDTH environment variable set to 640"},
        {"INIT_FD_IMG_WIDTH", "-1", fdWidth, 1, "INIT_FD_IMG_WIDTH environment variable set to -1"},
        {"HOSTED_DATABASE", nullptr, hosted, false, ""},
        {"HOSTED_DATABASE", "TRUE", hosted, true, "HOSTED_DATABASE environment variable set to true"},
        {"HOSTED_DATABASE", "true", hosted, true, "HOSTED_DATABASE environment variable set to true"},
        {"HOSTED_DATABASE", "yes", hosted, false, ""},
        {"HOSTED_DATABASE", "true ", hosted, false, ""},
        {"REQUIRE_STRICT_COLLECTION_SYNC", nullptr, strict, false, ""},
        {"REQUIRE_STRICT_COLLECTION_SYNC", "tRuE", strict, true,
         "REQUIRE_STRICT_COLLECTION_SYNC environment variable set to true"},
        {"REQUIRE_STRICT_COLLECTION_SYNC", "1", strict, false, ""},
        {"OMP_NUM_THREADS", nullptr, threads, hardware, ""},
        {"OMP_NUM_THREADS", belowHardware.c_str(), threads, std::stoll(belowHardware),
         "OMP_NUM_THREADS environment variable set to " + belowHardware},
        {"OMP_NUM_THREADS", "0", threads, hardware, "OMP_NUM_THREADS environment variable set to 0"},
        {"OMP_NUM_THREADS", hardwareText.c_str(), threads, hardware,
         "OMP_NUM_THREADS environment variable set to " + hardwareText},
        {"OMP_NUM_THREADS", aboveHardware.c_str(), threads, hardware,
         "OMP_NUM_THREADS environment variable set to " + aboveHardware},
        {"OMP_NUM_THREADS", "four", threads, hardware, "OMP_NUM_THREADS environment variable set to four"},
        {"OMP_NUM_THREADS", "-2", threads, hardware, "OMP_NUM_THREADS environment variable set to -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? "\"" + std::string(c.value) + "\"" : "(unset)"));
        // A fresh environment for each case, so each Impl sees only this case's variable.
        CleanEnvironment environment;
        environment.set(c.variable, c.value);
        std::unique_ptr<SDK::Impl> impl;
        const std::string output = captureOutput([&] { impl = std::make_unique<SDK::Impl>(nullptr, liteOptions()); });
        EXPECT_EQ(c.field(impl->internalConfig), c.expected);
        // With no expected line, the variable's name must not appear anywhere in the output.
        if (c.line.empty())
            EXPECT_FALSE(contains(output, c.variable)) << output;
        else
            EXPECT_TRUE(contains(output, infoLine(c.line))) << output;
    }
}

TEST(SdkStartupTest, DefaultsWithCleanEnvironment) {
    CleanEnvironment environment;
    std::unique_ptr<SDK::Impl> impl;
    const std::string output = captureOutput([&] { impl = std::make_unique<SDK::Impl>(nullptr, liteOptions()); });
    // A clean environment logs nothing during start-up.
    EXPECT_EQ(output, "");
    const InternalConfig& config = impl->internalConfig;
    EXPECT_EQ(config.numThreads, static_cast<uint32_t>(ncnn::usable_cpus()));
    EXPECT_EQ(config.numDbRetries, 6);
    EXPECT_EQ(config.dbNotificationCheckFrequency, 30);
    EXPECT_EQ(config.initFdImgWidth, 1280);
    EXPECT_EQ(config.initFdImgHeight, 720);
    EXPECT_FALSE(config.hostedDatabase);
    EXPECT_FALSE(config.requireStrictCollectionSync);
    // Start-up also sets OpenCV's thread count to numThreads.
    EXPECT_EQ(cv::getNumThreads(), static_cast<int>(config.numThreads));
    // Settings built in code (as tests and tools build them) are those of an SDK without environment variables.
    const auto fields = [](InternalConfig const& c) {
        return std::make_tuple(c.numThreads, c.numDbRetries, c.dbNotificationCheckFrequency, c.initFdImgWidth,
                               c.initFdImgHeight, c.hostedDatabase, c.requireStrictCollectionSync);
    };
    // A default-built InternalConfig must match the clean-environment values field by field, so a
    // default changed in only one of the two places fails here.
    EXPECT_EQ(fields(InternalConfig()), fields(config));
}

TEST(SdkStartupTest, LogLevelFromEnvironment) {
    struct Case {
        const char* value;
        spdlog::level::level_enum level;
        bool warned;
    };
    // Only the exact upper-case names are accepted. Lower case, empty, CRITICAL and warning fall
    // back to info and log a warning, while an unset variable falls back silently.
    const Case cases[] = {
        {nullptr, spdlog::level::info, false},  {"TRACE", spdlog::level::trace, false},
        {"DEBUG", spdlog::level::debug, false}, {"INFO", spdlog::level::info, false},
        {"WARN", spdlog::level::warn, false},   {"ERROR", spdlog::level::err, false},
        {"OFF", spdlog::level::off, false},     {"debug", spdlog::level::info, true},
        {"", spdlog::level::info, true},        {"CRITICAL", spdlog::level::info, true},
        {"warning", spdlog::level::info, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        CleanEnvironment environment;
        environment.set("QV_LOG_LEVEL", c.value);
        std::unique_ptr<SDK::Impl> impl;
        const std::string output = captureOutput([&] { impl = std::make_unique<SDK::Impl>(nullptr, liteOptions()); });
        EXPECT_EQ(impl->logger->level(), c.level);
        const std::string warning =
            "[" + LOGGER_NAME + "] [warning] Unknown QV_LOG_LEVEL \"" + std::string(c.value ? c.value : "") + "\"\n";
        EXPECT_EQ(contains(output, warning), c.warned) << output;
    }
}

TEST(SdkStartupTest, LevelOffSilencesEnvironmentLines) {
    CleanEnvironment environment;
    environment.set("QV_LOG_LEVEL", "OFF");
    environment.set("NUM_DB_RETRIES", "3");
    environment.set("HOSTED_DATABASE", "true");
    std::unique_ptr<SDK::Impl> impl;
    const std::string output = captureOutput([&] { impl = std::make_unique<SDK::Impl>(nullptr, liteOptions()); });
    // Level OFF hides the other variables' info lines, yet their values are still applied, as the
    // next two checks show.
    EXPECT_EQ(output, "");
    EXPECT_EQ(impl->internalConfig.numDbRetries, 3);
    EXPECT_TRUE(impl->internalConfig.hostedDatabase);
}

TEST(SdkStartupTest, LoggerIsPrivateToEachSdk) {
    CleanEnvironment environment;
    SDK::Impl first(nullptr, liteOptions());
    SDK::Impl second(nullptr, liteOptions());
    EXPECT_EQ(first.logger->name(), LOGGER_NAME);
    EXPECT_NE(first.logger, second.logger);
    // A null result means the logger is not in spdlog's global registry, so several SDKs can each
    // own a logger of the same name.
    EXPECT_EQ(spdlog::get(LOGGER_NAME), nullptr);
    ASSERT_EQ(first.logger->sinks().size(), 1u);
    // A flush level of off means no message level triggers an automatic flush.
    EXPECT_EQ(first.logger->flush_level(), spdlog::level::off);

    // "%+": date and time, logger name, level, text.
    const std::string line = captureOutput([&] { first.logger->info("hello {}", 42); });
    // Anchored at both ends, so the line must be exactly a bracketed timestamp with milliseconds,
    // the logger name, the level, the text and one newline.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)" + LOGGER_NAME +
                                                   R"(\] \[info\] hello 42\n$)")))
        << line;
}

TEST(SdkStartupTest, GpuIsRefusedBeforeTheEnvironmentIsRead) {
    CleanEnvironment environment;
    // Set so that reading the environment would produce an info line naming it.
    environment.set("NUM_DB_RETRIES", "3");
    ConfigurationOptions options = liteOptions();
    options.GPU_options.enable_GPU = true;
    std::string output;
    try {
        output = captureOutput([&] { SDK sdk(options); });
        // Reached only if the constructor returns instead of throwing.
        FAIL() << "GPU accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "SDK has not been built with GPU support. Please download the GPU enabled SDK, or disable the GPU "
                     "flag");
    }
    EXPECT_FALSE(contains(output, "NUM_DB_RETRIES"));
}

TEST(SdkStartupTest, BatchSizesRaiseDetectorAndRecognizerLimits) {
    CleanEnvironment environment;
    struct Case {
        std::vector<uint32_t> batchSizes;
        int32_t expected;
    };
    // The detector and recognizer limit becomes the largest batch size but never less than 4: {2,
    // 8, 6} gives 8, while {1}, {} and {4} give 4.
    for (const Case& c : {Case{{2, 8, 6}, 8}, Case{{1}, 4}, Case{{}, 4}, Case{{4}, 4}}) {
        ConfigurationOptions options = liteOptions();
        options.batch_sizes = c.batchSizes;
        SDK::Impl impl(nullptr, options);
        const GPUOptions& gpu = impl.options.GPU_options;
        EXPECT_EQ(gpu.face_detector_GPU_options.max_batch_size, c.expected);
        EXPECT_EQ(gpu.face_recognizer_GPU_options.max_batch_size, c.expected);
        // The other modules keep 4 whatever the batch sizes are.
        for (const GPUModuleOptions* untouched : {&gpu.mask_detector_GPU_options, &gpu.object_detector_GPU_options,
                                                  &gpu.face_orientation_detector_GPU_options})
            EXPECT_EQ(untouched->max_batch_size, 4);
        // The Impl changes its own copy of the options, so the caller's record keeps the default.
        EXPECT_EQ(options.GPU_options.face_detector_GPU_options.max_batch_size, 4) << "caller's record changed";
    }
}

TEST(SdkStartupTest, RecognitionModelFileHint) {
    CleanEnvironment environment;
    const qvtest::TempDir scratch;
    const std::filesystem::path folder = scratch.path();

    struct Case {
        FacialRecognitionModel model;
        const char* script;  // nullptr: no model file to check
    };
    // With an empty folder, LITE logs nothing, while each other model logs one hint naming its
    // script.
    const Case cases[] = {
        {FacialRecognitionModel::LITE, nullptr},
        {FacialRecognitionModel::LITE_V2, "download_face_recognition_lite_v2_cpu.sh"},
        {FacialRecognitionModel::FULL, "download_face_recognition_qvv4_cpu.sh"},
        {FacialRecognitionModel::QVV5, "download_face_recognition_qvv5_cpu.sh"},
        {FacialRecognitionModel::QVV6, "download_face_recognition_qvv6_cpu.sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.model));
        ConfigurationOptions options;
        options.fr_model = c.model;
        options.models_path = folder.string();
        const std::string output = captureOutput([&] { SDK::Impl impl(nullptr, options); });
        if (c.script) {
            const std::string hint = infoLine(std::string("You will need to run ") + c.script +
                                              " before you can use the face recognition functions.");
            EXPECT_TRUE(contains(output, hint)) << output;
            // Exactly one newline, so the hint is the only line logged.
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        } else {
            EXPECT_EQ(output, "");
        }
    }

    // Present file, found through a path with a trailing slash (the doubled slash resolves like one).
    std::FILE* model = std::fopen((folder / "face_recognition_cpu_v5.qelvaris.enc").c_str(), "w");
    ASSERT_NE(model, nullptr);
    std::fclose(model);
    ConfigurationOptions options;
    options.models_path = folder.string() + "/";
    EXPECT_EQ(captureOutput([&] { SDK::Impl impl(nullptr, options); }), "");
    std::filesystem::remove_all(folder);
}

TEST(SdkStartupTest, FacadeConstructors) {
    CleanEnvironment environment;
    // The same version text that LOGGER_NAME carries.
    EXPECT_EQ(SDK::getVersion(), "1.6.25368");
    // Both the default constructor and the one taking options must start without throwing. Output
    // is captured to keep the run quiet.
    EXPECT_NO_THROW(captureOutput([] { SDK sdk; }));
    EXPECT_NO_THROW(captureOutput([] { SDK sdk(liteOptions()); }));
}
