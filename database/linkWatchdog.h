// Ends database connections whose link has gone silent. A network that stops forwarding without resetting
// anything (a frozen middlebox, a peer whose kernel still acknowledges) leaves the client library waiting in a read
// that neither TCP keepalives nor tcp_user_timeout end. The store marks its connection busy while it waits on it
// (an Activity); one thread per process looks at every watched socket a few times a second, and once a busy
// connection has received nothing for the silence limit, it asks the server over a short-lived connection of its
// own whether the session is still being worked on. A server that works on it (a lock wait, a long statement) is
// left to finish and asked again after another silence limit; a server out of reach, one that no longer knows the
// session, or one that waits for the client (the answer or the next statement is stuck in the network) has the
// socket shut down: the blocked read then returns, and the caller meets a broken connection, which it reconnects
// and retries as any other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace Qelvaris {

class LinkWatchdog {
    struct Entry;

  public:
    // Whether a connection is in use, and since when: begun when its user starts sending requests on it, ended
    // once it has read the last answer it waits for. Silence counts only while it is begun.
    class Activity {
      public:
        void begin();
        void end();
        // Steady-clock milliseconds when begun; 0 while idle.
        int64_t since() const { return begunAt.load(); }

      private:
        std::atomic<int64_t> begunAt{0};
    };

    // The lock of a connection's users: the connection counts as busy, its Activity begun, while it is held.
    class ConnectionMutex {
      public:
        explicit ConnectionMutex(Activity& activity) : activity(activity) {}
        ConnectionMutex(const ConnectionMutex&) = delete;
        ConnectionMutex& operator=(const ConnectionMutex&) = delete;
        void lock() {
            mutex.lock();
            activity.begin();
        }
        void unlock() {
            activity.end();
            mutex.unlock();
        }
        // In a child process just forked, which has none of the parent's other threads: a lock one of them held
        // at the fork is held by no one.
        void resetAfterFork() {
            new (&mutex) std::mutex;
            activity.end();
        }

      private:
        std::mutex mutex;
        Activity& activity;
    };

    // What the server is asked about a silent connection: reached with `conninfo`, the session of `backendPid`.
    struct Session {
        // key=value form, naming the one server the session is on (not a list of hosts of which libpq picked one)
        std::string conninfo;
        int backendPid = 0;
    };

    // Watches one connection's socket for as long as it lives. It keeps a duplicate of the socket, so a socket the
    // client library closed meanwhile is never mistaken for another one that took its number.
    class Watch {
      public:
        Watch(int socket, std::shared_ptr<Activity> activity, Session session, std::chrono::milliseconds silenceLimit,
              std::shared_ptr<spdlog::logger> logger);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        std::shared_ptr<Entry> entry;
    };

    // What the server says of a session: it works on it; it waits for the client; it does not know it; it cannot
    // be reached (refused, no route, no answer in time); or an answer that tells none of these (too many clients,
    // rights refused, activity tracking off, a state not known here), which is no evidence against the link.
    enum class Verdict { Working, Idle, Unknown, Unreachable, Unclear };
    // Asks the server over a connection of its own, which takes at most about 2 x `timeout`. `detail`, when
    // given, receives what made the answer Unclear.
    static Verdict askServer(const Session& session, std::chrono::milliseconds timeout, std::string* detail = nullptr);

  private:
    struct Entry {
        int socket = -1;
        std::shared_ptr<Activity> activity;
        Session session;
        std::chrono::milliseconds silenceLimit{0};
        std::shared_ptr<spdlog::logger> logger;
        // Under the watchdog's mutex:
        bool watched = true;         // cleared when the watch ends
        bool cut = false;            // the socket was shut down
        bool unclearLogged = false;  // an unclear answer about this session has been logged
        std::chrono::steady_clock::time_point nextQuestion{};
    };

    static LinkWatchdog& instance();
    void add(const std::shared_ptr<Entry>& entry);
    void remove(const std::shared_ptr<Entry>& entry);
    void run();
    // At exit: ends the thread and waits for it (see instance()).
    void stop();
    // How long a busy entry has received nothing (zero when idle, closed or not a network socket).
    static std::chrono::milliseconds silenceOf(const Entry& entry);

    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;  // under mutex
    bool running = false;                         // the thread runs (under mutex)
    std::atomic<bool> stopping{false};            // the process is ending (set under mutex)
};

}  // namespace Qelvaris
