// Loggers for the tests: ones whose lines the test reads back (also while
// other threads log), and one that drops everything.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Keeps every line with its level; readable while other threads log.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    bool contains(const std::string& text) { return count(text) > 0; }
    // Lines holding `text`, of one level or (by default) of any.
    std::size_t count(const std::string& text, spdlog::level::level_enum level = spdlog::level::off) {
        std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
            return (level == spdlog::level::off || line.first == level) && line.second.find(text) != std::string::npos;
        }));
    }
    // Every line so far as "<level> <text>\n".
    std::string text() {
        std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
        std::string all;
        for (const auto& [level, line] : lines_) {
            const auto name = spdlog::level::to_string_view(level);
            all.append(name.data(), name.size()).append(" ").append(line).append("\n");
        }
        return all;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// A logger writing every line to `sink`.
inline std::shared_ptr<spdlog::logger> makeLineLogger(const std::shared_ptr<LineSink>& sink) {
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

// A logger that keeps its own lines ("<level> <text>", one per line).
struct CapturingLogger {
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::shared_ptr<spdlog::logger> logger = makeLineLogger(sink);

    std::string lines() const { return sink->text(); }
};

inline std::shared_ptr<spdlog::logger> quietLogger() {
    return std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace qvtest
