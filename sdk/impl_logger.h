// The logger of an SDK, and of the operations that belong to none.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace Qelvaris {

// A logger named after the SDK's version, writing to standard output at info level or at the level that
// QV_LOG_LEVEL names (an unknown name is logged and leaves info).
std::shared_ptr<spdlog::logger> makeSdkLogger();

}  // namespace Qelvaris
