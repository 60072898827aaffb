// The settings an SDK reads from the environment when it starts, and how their texts are read.
#include "sdk/impl_environment.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace Qelvaris {

namespace {

// Numbers from the environment read as stream extraction reads them: leading blanks skipped, digits after
// an optional sign, the rest ignored; no number reads 0, and a number out of range reads as the nearest limit.
template <typename Number>
Number readNumber(const char* text) {
    std::istringstream in(text);
    Number value = 0;
    in >> value;
    return value;
}

bool readFlag(const char* text) {
    std::string value(text);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "true";
}

// A signed setting from the environment, bounded below; the log line shows the variable's own text.
int32_t readBoundedSetting(spdlog::logger& logger, const char* name, int32_t unset, int32_t lowest,
                           int32_t replacement) {
    const char* text = std::getenv(name);
    if (!text) return unset;
    logger.info("{} environment variable set to {}", name, text);
    const int32_t value = readNumber<int32_t>(text);
    return value < lowest ? replacement : value;
}

bool readFlagSetting(spdlog::logger& logger, const char* name) {
    const char* text = std::getenv(name);
    if (!text || !readFlag(text)) return false;
    logger.info("{} environment variable set to true", name);
    return true;
}

}  // namespace

void setLogLevelFromEnvironment(spdlog::logger& logger) {
    const char* text = std::getenv("QV_LOG_LEVEL");
    if (!text) return;
    static const std::pair<const char*, spdlog::level::level_enum> LEVELS[] = {
        {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"WARN", spdlog::level::warn},   {"ERROR", spdlog::level::err},   {"OFF", spdlog::level::off}};
    for (const auto& [name, level] : LEVELS) {
        if (std::string(text) == name) {
            logger.set_level(level);
            return;
        }
    }
    logger.warn("Unknown QV_LOG_LEVEL \"{}\"", text);
}

InternalConfig readInternalConfig(spdlog::logger& logger) {
    InternalConfig config;
    // The default is the processor's thread count; a smaller positive request leaves cores to the caller's own
    // threads, a larger one is not honoured.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        logger.info("OMP_NUM_THREADS environment variable set to {}", text);
        const uint32_t requested = readNumber<uint32_t>(text);
        if (requested > 0 && requested < config.numThreads) config.numThreads = requested;
    }
    config.hostedDatabase = readFlagSetting(logger, "HOSTED_DATABASE");
    config.requireStrictCollectionSync = readFlagSetting(logger, "REQUIRE_STRICT_COLLECTION_SYNC");
    config.numDbRetries = readBoundedSetting(logger, "NUM_DB_RETRIES", config.numDbRetries, 0, 1);
    config.dbNotificationCheckFrequency =
        readBoundedSetting(logger, "DB_NOTIFICATION_CHECK_FREQUENCY", config.dbNotificationCheckFrequency, 1, 1);
    config.initFdImgHeight = readBoundedSetting(logger, "INIT_FD_IMG_HEIGHT", config.initFdImgHeight, 1, 1);
    config.initFdImgWidth = readBoundedSetting(logger, "INIT_FD_IMG_WIDTH", config.initFdImgWidth, 1, 1);
    return config;
}

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

}  // namespace Qelvaris
