// The link watchdog at the end of the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/linkWatchdog.h"
#include "tests/common/log_capture.h"

using Qelvaris::LinkWatchdog;

namespace {

// A loopback port whose connections complete in the listening backlog and never hear a word.
class MuteListener {
  public:
    MuteListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }
    ~MuteListener() { close(listener_); }

    int port() const { return port_; }
    int connect() const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        return client;
    }

  private:
    int listener_ = -1;
    int port_ = 0;
};

// When the process ends, the moment its exit began (set by the handler that runs first).
std::chrono::steady_clock::time_point exitBegan;

// The watchdog's thread may be inside the client library, asking the server about a silent connection, when the
// process ends; the exit tears down that library's state (and its security libraries'), so it must wait for the
// question. The thread checker sees the thread's use of that state and its teardown otherwise unordered. Exit
// handlers run in the reverse order of their registration: one registered before the watchdog's runs after it,
// and tells how long the exit took until then.
TEST(LinkWatchdogTest, AProcessEndingWhileTheServerIsAskedWaitsForTheQuestion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                const auto waited = std::chrono::steady_clock::now() - exitBegan;
                // The question started within about 0.3 s and waits 2 s for its connection: at least 1 s of it
                // was left when the exit began at 0.7 s.
                if (waited >= std::chrono::milliseconds(1000)) std::fputs("the exit waited for the question\n", stderr);
            });
            MuteListener server;
            auto activity = std::make_shared<LinkWatchdog::Activity>();
            // Still watched when the process ends, as the process-wide matcher's connections are.
            LinkWatchdog::Watch watch(
                server.connect(), activity,
                {"host=127.0.0.1 port=" + std::to_string(server.port()) + " user=nobody dbname=nobody", 1},
                std::chrono::milliseconds(100), qvtest::quietLogger());
            std::atexit([] { exitBegan = std::chrono::steady_clock::now(); });
            activity->begin();
            // Past the silence limit and one look: the question now waits out its 2 s connection timeout.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the exit waited for the question");
}

}  // namespace
