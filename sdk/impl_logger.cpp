// The logger of an SDK, and of the operations that belong to none: made alike, levelled by QV_LOG_LEVEL.
#include "sdk/impl_logger.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "database/forkGate.h"
#include "sdk/impl.h"
#include "sdk/impl_environment.h"

namespace Qelvaris {

namespace {

// Standard output, where a line logged inside a collection call is written once the call has left the matcher and
// the store (see ForkGate::outsidePasses): a program that reads its own output (a notebook's kernel forwarding it
// through a thread that needs the interpreter's lock) may hold the reading up while it forks, and the fork would
// wait for the call. Each line keeps the time it was logged at.
class ConsoleSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& message) override {
        if (!ForkGate::insidePass()) {
            console_->log(message);
            return;
        }
        auto line = std::make_shared<spdlog::details::log_msg_buffer>(message);
        ForkGate::outsidePasses([console = console_, line] {
            try {
                console->log(*line);
            } catch (...) {
                // as the logger does with a sink's failure: the line is lost, the call goes on
            }
        });
    }
    void flush() override {
        ForkGate::outsidePasses([console = console_] {
            try {
                console->flush();
            } catch (...) {
            }
        });
    }
    void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        console_->set_formatter(std::move(formatter));
    }

  private:
    const std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console_ =
        std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
};

// The console's mutex, shared by every logger writing to a console (the runtime's too): a child forked while
// another thread of the parent wrote a line would otherwise wait on it for good at its first line. The C library
// gives the child its streams' own locks free.
void freeConsoleInChild() { new (&spdlog::details::console_mutex::mutex()) spdlog::details::console_mutex::mutex_t; }

}  // namespace

std::shared_ptr<spdlog::logger> makeSdkLogger() {
    static const bool registered = (ForkGate::atFork(nullptr, nullptr, freeConsoleInChild), true);
    (void)registered;
    auto logger =
        std::make_shared<spdlog::logger>(std::string("Qelvaris_SDK_v") + SDK_VERSION, std::make_shared<ConsoleSink>());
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
