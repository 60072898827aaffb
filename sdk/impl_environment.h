// The settings an SDK reads from the environment when it starts: log level, thread count, database behaviour and
// the first frame size of the face detector; and the temporary folder, read whenever it is needed (image files are
// decoded without an SDK too). Every environment variable of the SDK is read in this file's functions.
#pragma once

#include <string>

#include <spdlog/logger.h>

#include "sdk/qv_types.h"

namespace Qelvaris {

// QV_LOG_LEVEL: TRACE, DEBUG, INFO, WARN, ERROR or OFF (exact case) sets the logger's level; any other text logs a
// warning and leaves the level; unset leaves it. Read apart from the rest, as the logger is made, so that the
// lines of everything after it (readInternalConfig's among them) follow the level.
void setLogLevelFromEnvironment(spdlog::logger& logger);

// Each variable that is set is logged at info level with its own text; unset ones keep the defaults of
// InternalConfig.
InternalConfig readInternalConfig(spdlog::logger& logger);

// TMPDIR, where it is set and not empty; otherwise /tmp. The folder of the private files in which an image file is
// decoded by name where its sealed copy has no name (no /proc).
std::string temporaryFolder();

}  // namespace Qelvaris
