// Any text as the payload of a change notice from another process: the
// receiver either refuses it with std::runtime_error or accepts it; nothing
// else escapes. No server is involved; the store is never connected.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "database/postgresDbManager.h"
#include "database/postgresNotificationReceiver.h"
#include "tests/common/log_capture.h"

using namespace Qelvaris;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto logger = qvtest::quietLogger();
    static const ConfigurationOptions options;
    static const InternalConfig config;

    PostgresDbManager store(logger, options, config);
    try {
        QelvarisNotificationReceiver::parse(std::string(reinterpret_cast<const char*>(data), size), store, *logger);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
