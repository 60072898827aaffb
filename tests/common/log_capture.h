// Loggers for the tests: one whose lines the test reads back, and one that
// drops everything.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace qvtest {

// A sink writing each line to `out`, laid out by `pattern` (spdlog's default layout when empty).
inline std::shared_ptr<spdlog::sinks::sink> sinkInto(std::ostream& out, const std::string& pattern = "") {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    if (!pattern.empty()) sink->set_pattern(pattern);
    return sink;
}

// A logger writing to `out` every line from `level` up.
inline std::shared_ptr<spdlog::logger> makeLogger(std::ostream& out,
                                                  spdlog::level::level_enum level = spdlog::level::trace,
                                                  const std::string& pattern = "") {
    auto logger = std::make_shared<spdlog::logger>("test", sinkInto(out, pattern));
    logger->set_level(level);
    return logger;
}

// A logger that keeps its own lines ("<level> <text>", one per line).
struct CapturingLogger {
    std::shared_ptr<std::ostringstream> stream = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger = makeLogger(*stream, spdlog::level::trace, "%l %v");

    std::string lines() const { return stream->str(); }
};

inline std::shared_ptr<spdlog::logger> quietLogger() {
    return std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace qvtest
