// The logger of an SDK, and of the operations that belong to none: made alike, levelled by QV_LOG_LEVEL.
#include "sdk/impl_logger.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "sdk/impl.h"

namespace Qelvaris {

namespace {

void setLevelFromEnvironment(spdlog::logger& logger) {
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

}  // namespace

std::shared_ptr<spdlog::logger> makeSdkLogger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(std::string("Qelvaris_SDK_v") + SDK_VERSION, std::move(sink));
    logger->set_pattern("%+");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    setLevelFromEnvironment(*logger);
    return logger;
}

spdlog::logger& SDK::Impl::staticLogger() {
    static const std::shared_ptr<spdlog::logger> logger = makeSdkLogger();
    return *logger;
}

}  // namespace Qelvaris
