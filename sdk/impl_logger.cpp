// The logger of an SDK, and of the operations that belong to none: made alike, levelled by QV_LOG_LEVEL.
#include "sdk/impl_logger.h"

#include <string>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "sdk/impl.h"
#include "sdk/impl_environment.h"

namespace Qelvaris {

std::shared_ptr<spdlog::logger> makeSdkLogger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(std::string("Qelvaris_SDK_v") + SDK_VERSION, std::move(sink));
    logger->set_pattern("%+");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    setLogLevelFromEnvironment(*logger);
    return logger;
}

spdlog::logger& SDK::Impl::staticLogger() {
    static const std::shared_ptr<spdlog::logger> logger = makeSdkLogger();
    return *logger;
}

}  // namespace Qelvaris
