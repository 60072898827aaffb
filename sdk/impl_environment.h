// The settings an SDK reads from the environment when it starts: thread count, database behaviour and the first
// frame size of the face detector.
#pragma once

#include <spdlog/logger.h>

#include "sdk/qv_types.h"

namespace Qelvaris {

// Each variable that is set is logged at info level with its own text; unset ones keep their defaults.
InternalConfig readInternalConfig(spdlog::logger& logger);

}  // namespace Qelvaris
