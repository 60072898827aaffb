// Shared fixtures of the PostgreSQL store tests: a database of the test server
// per test, a plain libpq connection for what the store must not be trusted to
// do itself, and a relay that can cut the connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "../matcher/matcher_test_support.h"
#include "database/postgresDbManager.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"

namespace qvtest {

// The port of a connection string (libpq's default when it names none).
inline int portOf(const std::string& conninfo) {
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    int port = 5432;
    for (PQconninfoOption* option = options; option && option->keyword; ++option)
        if (std::string(option->keyword) == "port" && option->val) port = std::stoi(option->val);
    PQconninfoFree(options);
    return port;
}

// The server's connection string for another database (libpq takes the last
// value of a repeated key), named after the running test and this process.
inline std::string databaseFor(const std::string& server, const std::string& suffix = "") {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string name = "qv_" + test.substr(0, 32) + suffix + "_" + std::to_string(getpid());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return server + " dbname=" + name;
}

// Waits up to `limit` for `condition`; true when it held in time.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string hexOf(const void* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<const uint8_t*>(data)[i];
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A connection of its own, beside the store's.
class PlainConnection {
  public:
    explicit PlainConnection(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK)
            throw std::runtime_error(std::string("plain connection failed: ") + PQerrorMessage(connection_));
    }
    ~PlainConnection() { PQfinish(connection_); }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;

    // Rows of text fields.
    std::vector<std::vector<std::string>> query(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const std::string error = PQresultErrorMessage(result);
            PQclear(result);
            throw std::runtime_error(sql + ": " + error);
        }
        std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(result)));
        for (int r = 0; r < PQntuples(result); ++r)
            for (int c = 0; c < PQnfields(result); ++c) rows[r].emplace_back(PQgetvalue(result, r, c));
        PQclear(result);
        return rows;
    }
    std::string literal(const std::string& text) {
        char* quoted = PQescapeLiteral(connection_, text.c_str(), text.size());
        std::string result(quoted);
        PQfreemem(quoted);
        return result;
    }
    void notify(const std::string& channel, const std::string& payload) {
        char* name = PQescapeIdentifier(connection_, channel.c_str(), channel.size());
        const std::string sql = std::string("NOTIFY ") + name + ", " + literal(payload);
        PQfreemem(name);
        query(sql);
    }
    void listen(const std::string& channel) {
        char* name = PQescapeIdentifier(connection_, channel.c_str(), channel.size());
        const std::string sql = std::string("LISTEN ") + name;
        PQfreemem(name);
        query(sql);
    }
    // The payloads of the notices that arrived since the last call.
    std::vector<std::string> notices() {
        PQconsumeInput(connection_);
        std::vector<std::string> payloads;
        while (PGnotify* notice = PQnotifies(connection_)) {
            payloads.emplace_back(notice->extra);
            PQfreemem(notice);
        }
        return payloads;
    }
    // Ends every backend whose connection carries this application name.
    int terminate(const std::string& applicationName) {
        return static_cast<int>(
            query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
                  literal(applicationName))
                .size());
    }

  private:
    PGconn* connection_;
};

// Forwards TCP connections on a loopback port of its own to the test server.
// down() cuts every forwarded connection and turns new ones away until up(),
// as a server that went away and came back would; the server itself, which
// other tests share, keeps running. loseReplyTo() loses the answer to one
// request in the network instead, after the server carried it out. freeze()
// stops forwarding without closing anything (connections made meanwhile are
// accepted and hear nothing either), as a network that silently drops
// everything while both kernels still acknowledge; thaw() lets it flow again.
// freezeAfter() freezes once that many more bytes went from the server to a
// client, in the middle of a long answer; freezeAfterReplyTo() once the server
// answered the next client message that holds a marker (between two statements
// of a transaction, after "BEGIN"). cutAfter() cuts every forwarded connection
// once that many more bytes went from the server to a client, and goes on
// forwarding the connections made after.
class TcpRelay {
  public:
    explicit TcpRelay(int serverPort) : serverPort_(serverPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("relay: no listening socket");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpRelay() {
        stop_ = true;
        down();
        acceptor_.join();
        for (std::thread& pump : pumps_) pump.join();
        close(listener_);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    void down() {
        open_ = false;
        cut();
    }
    void up() { open_ = true; }
    void freeze() { frozen_ = true; }
    void thaw() { frozen_ = false; }
    void freezeAfter(long bytes) { freezeIn_ = bytes; }
    void freezeAfterReplyTo(const std::string& marker) {
        std::lock_guard<std::mutex> lock(mutex_);
        freezeMarker_ = marker;
    }
    void cutAfter(long bytes) { cutIn_ = bytes; }
    // The next client message that holds `marker` reaches the server, whose
    // answer is swallowed; then every forwarded connection is cut and new ones
    // are turned away for `refuse`.
    void loseReplyTo(const std::string& marker, std::chrono::milliseconds refuse) {
        std::lock_guard<std::mutex> lock(mutex_);
        marker_ = marker;
        refuse_ = refuse;
    }
    bool replyLost() const { return replyLost_; }

  private:
    void cut() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int socket : sockets_) shutdown(socket, SHUT_RDWR);
    }
    bool refusing() const {
        return !open_ || std::chrono::steady_clock::now().time_since_epoch().count() < refusedUntil_;
    }
    // True once for the client message that holds the armed marker.
    bool takesMarker(const char* data, std::size_t size, std::chrono::milliseconds& refuse) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (marker_.empty() || std::search(data, data + size, marker_.begin(), marker_.end()) == data + size)
            return false;
        marker_.clear();
        refuse = refuse_;
        return true;
    }

    bool takesFreezeMarker(const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (freezeMarker_.empty() ||
            std::search(data, data + size, freezeMarker_.begin(), freezeMarker_.end()) == data + size)
            return false;
        freezeMarker_.clear();
        return true;
    }

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptLoop() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const int server = refusing() ? -1 : socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = loopback(serverPort_);
            if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                if (server >= 0) close(server);
                close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.insert(sockets_.end(), {client, server});
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Copies bytes both ways until either side ends.
    void pump(int a, int b) {
        char buffer[16384];
        for (bool flowing = true; flowing;) {
            if (frozen_ && !stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(ends, 2, 100) < 0) break;
            for (int i = 0; i < 2 && flowing; ++i) {
                if (!ends[i].revents) continue;
                const ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
                flowing = n > 0 && send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                if (flowing && i == 1 && freezeIn_ > 0 && (freezeIn_ -= n) <= 0) frozen_ = true;
                if (flowing && i == 1 && freezeOnReply_.exchange(false)) frozen_ = true;
                if (flowing && i == 0 && takesFreezeMarker(buffer, static_cast<std::size_t>(n))) freezeOnReply_ = true;
                if (flowing && i == 1 && cutIn_ > 0 && (cutIn_ -= n) <= 0) {
                    cut();
                    flowing = false;
                }
                std::chrono::milliseconds refuse{0};
                if (flowing && i == 0 && takesMarker(buffer, static_cast<std::size_t>(n), refuse)) {
                    pollfd reply{b, POLLIN, 0};
                    if (poll(&reply, 1, 2000) > 0 && read(b, buffer, sizeof buffer) > 0) replyLost_ = true;
                    refusedUntil_ = (std::chrono::steady_clock::now() + refuse).time_since_epoch().count();
                    cut();
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(), [&](int s) { return s == a || s == b; }),
                       sockets_.end());
        close(a);
        close(b);
    }

    const int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> open_{true}, stop_{false}, replyLost_{false}, frozen_{false};
    std::atomic<std::chrono::steady_clock::rep> refusedUntil_{0};
    std::atomic<long> freezeIn_{0}, cutIn_{0};
    std::atomic<bool> freezeOnReply_{false};
    std::string marker_;  // under mutex_, as are refuse_ and freezeMarker_
    std::string freezeMarker_;
    std::chrono::milliseconds refuse_{0};
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

// A cluster in a scratch folder of its own, on a loopback port of its own, stopped at once and removed with the
// object. As root the folder and the cluster belong to the postgres account, as the test server does. `problem()`
// says why it could not be made (empty when it runs).
class ScratchCluster {
  public:
    ScratchCluster(const ScratchCluster&) = delete;
    ScratchCluster& operator=(const ScratchCluster&) = delete;

    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    // A free loopback port, for a cluster started later. It lies below the range the kernel takes the local ports
    // of outgoing connections from: the tests beside this one connect all the time, and one of their connections
    // could otherwise hold the port by the time the server binds it.
    static int freePort() {
        int low = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        static std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = low > 11024 ? std::uniform_int_distribution<int>(10000, low - 1)(random) : 0;
            const int probe = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            socklen_t size = sizeof address;
            const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                               getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
            close(probe);
            if (bound) return ntohs(address.sin_port);
        }
        return 0;
    }

  protected:
    inline static const std::string BIN = "/usr/lib/postgresql/15/bin/";

    // Makes the scratch folder and picks the port (`port` 0: a free one); false, with `problem_` said, when the
    // folder cannot be had.
    bool prepare(int port = 0) {
        char path[] = "/tmp/qv-cluster.XXXXXX";
        if (!mkdtemp(path)) {
            problem_ = "no temporary folder";
            return false;
        }
        dir_ = path;
        const passwd* postgres = getuid() == 0 ? getpwnam("postgres") : nullptr;
        if (getuid() == 0 && (!postgres || chown(path, postgres->pw_uid, postgres->pw_gid) != 0)) {
            problem_ = "no postgres account to run a cluster as";
            return false;
        }
        port_ = port ? port : freePort();
        portPicked_ = port == 0;
        return true;
    }
    ScratchCluster() = default;
    ~ScratchCluster() {
        if (running_) run(BIN + "pg_ctl -D " + dir_ + "/data -m immediate stop");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Starts the cluster of the folder with server options `settings` ("-c name=value ..."). A port it picked
    // itself that another test took meanwhile is exchanged for another. When the server does not start,
    // `startFailure_` says why: the first fatal line of its log, or else the last line.
    bool start(const std::string& settings) {
        for (int attempt = 0;; ++attempt) {
            std::filesystem::remove(dir_ + "/log");
            running_ =
                run(BIN + "pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -o \"-c listen_addresses=127.0.0.1 -p " +
                    std::to_string(port_) + " -k " + dir_ + " -c fsync=off " + settings + "\" start");
            if (running_) {
                portPicked_ = false;  // a restart comes back on the port the store knew
                return true;
            }
            std::ifstream log(dir_ + "/log");
            bool portTaken = false;
            startFailure_.clear();
            for (std::string line; std::getline(log, line);) {
                portTaken = portTaken || line.find("could not bind") != std::string::npos;
                if (startFailure_.find("FATAL") == std::string::npos && !line.empty()) startFailure_ = line;
            }
            if (!portPicked_ || !portTaken || attempt == 5) return false;
            port_ = freePort();
        }
    }
    // Runs `command`, as the postgres account when root; true when it succeeded.
    bool run(const std::string& command) const {
        const std::string logged = command + " >>" + dir_ + "/steps.log 2>&1";
        const std::string line = getuid() == 0 ? "su postgres -s /bin/sh -c '" + logged + "'" : logged;
        return std::system(line.c_str()) == 0;
    }

    std::string dir_;
    std::string problem_;
    std::string startFailure_;
    int port_ = 0;
    bool portPicked_ = false;
    bool running_ = false;
};

// A second cluster made from a base backup of the test server: the same system identifier and databases, another
// server.
class ClonedServer : public ScratchCluster {
  public:
    explicit ClonedServer(const std::string& server) {
        if (!prepare()) return;
        if (!std::filesystem::exists(BIN + "pg_basebackup")) {
            problem_ = "pg_basebackup is not installed";
            return;
        }
        if (!backUp(server)) {
            problem_ = "pg_basebackup failed";
            return;
        }
        if (!start("")) problem_ = "the cloned cluster did not start: " + startFailure_;
    }

    // `conninfo` (a connection string of the test server) sent to the clone instead.
    std::string reach(const std::string& conninfo) const {
        return conninfo + " host=127.0.0.1 port=" + std::to_string(port_);
    }

  private:
    // The connection string passes through a script's argument, so that nothing of it meets a shell's quoting.
    bool backUp(const std::string& server) const {
        const std::string file = dir_ + "/backup.sh";
        std::ofstream(file) << "#!/bin/sh\nexec " + BIN + "pg_basebackup -d \"$1\" -D " + dir_ +
                                   "/data -c fast --no-sync\n";
        chmod(file.c_str(), 0755);
        const std::string argumentFile = dir_ + "/argument";
        {
            std::ofstream out(argumentFile);
            out << server;
        }
        chmod(argumentFile.c_str(), 0644);
        const bool done = run(file + " \"$(cat " + argumentFile + ")\"");
        std::filesystem::remove(argumentFile);
        return done;
    }
};

// A cluster of its own (initdb, trusting loopback connections as "postgres"): for what the shared test server must
// not undergo (restarts, settings, a full connection table) and for another system identifier. `settings` are
// server options ("-c name=value ..."); `port` 0 picks a free one.
class OwnCluster : public ScratchCluster {
  public:
    explicit OwnCluster(const std::string& settings = "", int port = 0) : settings_(settings) {
        if (!prepare(port)) return;
        if (!std::filesystem::exists(BIN + "initdb")) {
            problem_ = "initdb is not installed";
            return;
        }
        if (!run(BIN + "initdb -D " + dir_ + "/data -U postgres -A trust --no-sync")) {
            problem_ = "initdb failed";
            return;
        }
        if (!start()) problem_ = "the cluster did not start: " + startFailure_;
    }
    // A hot standby of `primary`, streaming from it.
    struct Standby {};
    OwnCluster(Standby, const OwnCluster& primary) {
        if (!prepare()) return;
        if (!run(BIN + "pg_basebackup -h 127.0.0.1 -p " + std::to_string(primary.port()) + " -U postgres -D " + dir_ +
                 "/data -R -c fast --no-sync")) {
            problem_ = "pg_basebackup failed";
            return;
        }
        if (!start()) problem_ = "the standby did not start: " + startFailure_;
    }

    std::string conninfo(const std::string& database = "postgres") const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
    }
    bool start() { return ScratchCluster::start(settings_); }
    // `mode`: smart, fast or immediate.
    bool stop(const std::string& mode = "fast") {
        running_ = !run(BIN + "pg_ctl -D " + dir_ + "/data -m " + mode + " -w stop");
        return !running_;
    }
    bool restart(const std::string& mode = "fast") {
        return run(BIN + "pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -m " + mode + " -w restart");
    }

  private:
    std::string settings_;
};

inline Qelvaris::InternalConfig listenerConfig(bool strict = false) {
    Qelvaris::InternalConfig config;
    config.numDbRetries = 6;
    config.dbNotificationCheckFrequency = 1;
    config.initFdImgWidth = 1280;
    config.initFdImgHeight = 720;
    config.requireStrictCollectionSync = strict;
    return config;
}

constexpr std::size_t SLOTS = 16;

// The same seed gives the same unit vector in every process.
inline Qelvaris::Faceprint seededFaceprint(unsigned seed) {
    std::mt19937 random(seed);
    return makeFaceprint(randomUnitVector(random, SLOTS));
}

// Connects `matcher` to `conninfo`, then creates and loads `collection` there; names the first step that fails.
inline ::testing::AssertionResult openCollection(Qelvaris::Matcher& matcher, const std::string& conninfo,
                                                 const std::string& collection) {
    const auto failed = [](const char* step, Qelvaris::ErrorCode code) {
        return ::testing::AssertionFailure() << step << " failed with error code " << static_cast<int>(code);
    };
    Qelvaris::ErrorCode code = matcher.createDatabaseConnection(conninfo);
    if (code != Qelvaris::ErrorCode::NO_ERROR) return failed("createDatabaseConnection", code);
    if ((code = matcher.createCollection(collection)) != Qelvaris::ErrorCode::NO_ERROR)
        return failed("createCollection", code);
    if ((code = matcher.loadCollection(collection)) != Qelvaris::ErrorCode::NO_ERROR)
        return failed("loadCollection", code);
    return ::testing::AssertionSuccess();
}

inline Qelvaris::PostgresDbManager& storeOf(TestMatcher& matcher) {
    return static_cast<Qelvaris::PostgresDbManager&>(*matcher.dbManager);
}

// The identities held in memory for the loaded collection.
inline std::vector<std::string> identitiesHeld(TestMatcher& matcher, const std::string& collection) {
    std::unordered_multimap<std::string, std::string> map;
    if (matcher.getCollectionIdentities(collection, map) != Qelvaris::ErrorCode::NO_ERROR) return {};
    std::vector<std::string> identities;
    for (const auto& entry : map) identities.push_back(entry.first);
    std::sort(identities.begin(), identities.end());
    return identities;
}

}  // namespace qvtest
