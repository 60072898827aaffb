// Ends database connections whose link has gone silent. A network that stops forwarding without resetting
// anything (a frozen middlebox, a peer whose kernel still acknowledges) leaves the client library waiting in a read
// that neither TCP keepalives nor tcp_user_timeout end, and the server's statement limit never reaches us either.
// One thread per process looks at every watched socket a few times a second and shuts down the socket of a
// request that has had no answer for the silence limit: the blocked read then returns, and the caller meets a
// broken connection, which it reconnects and retries as any other.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

namespace Qelvaris {

class LinkWatchdog {
    struct Entry;

  public:
    // Watches one connection's socket for as long as it lives. It keeps a duplicate of the socket, so a socket the
    // client library closed meanwhile is never mistaken for another one that took its number.
    class Watch {
      public:
        Watch(int socket, std::chrono::milliseconds silenceLimit, std::shared_ptr<spdlog::logger> logger);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Held while a long answer is read piece by piece (a table streamed row by row): silence then counts from
        // the last data received, whatever was sent last.
        class Reading {
          public:
            explicit Reading(Watch* watch);
            ~Reading();
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;

          private:
            std::shared_ptr<Entry> entry;
        };

      private:
        std::shared_ptr<Entry> entry;
    };

  private:
    struct Entry {
        int socket = -1;
        std::chrono::milliseconds silenceLimit{0};
        std::shared_ptr<spdlog::logger> logger;
        std::atomic<int> reading{0};
        bool cut = false;  // the socket was shut down (under the watchdog's mutex)
    };

    static LinkWatchdog& instance();
    void add(const std::shared_ptr<Entry>& entry);
    void remove(const std::shared_ptr<Entry>& entry);
    void run();
    // Shuts the entry's socket down when its silence has lasted the limit.
    static void check(Entry& entry);

    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;  // under mutex
    bool running = false;                         // the thread runs (under mutex)
};

}  // namespace Qelvaris
