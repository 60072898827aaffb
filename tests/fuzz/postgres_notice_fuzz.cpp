// Any text as the payload of a change notice from another process: the
// receiver either refuses it with std::runtime_error or accepts it; nothing
// else escapes. No server is involved; the store is never connected.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "database/postgresDbManager.h"
#include "database/postgresNotificationReceiver.h"

using namespace Qelvaris;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto logger =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    static const ConfigurationOptions options;
    static const InternalConfig config;

    PostgresDbManager store(logger, options, config);
    try {
        QelvarisNotificationReceiver::parse(std::string(reinterpret_cast<const char*>(data), size), store, *logger);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
