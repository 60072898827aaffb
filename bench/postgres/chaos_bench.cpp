// A shared PostgreSQL collection under a faulty network. N worker processes enrol, remove and search at random on one
// collection, each connected to the server through a loopback proxy of its own that this program runs. For the given
// time the conductor injects, at random (seeded) moments and per proxy: cuts (both sides of every connection closed),
// outages (existing connections dropped and new ones refused for a few seconds), freezes (nothing forwarded, nothing
// closed, for some seconds) and terminated sessions (pg_terminate_backend of the worker's backends). Then the faults
// stop, the workers stop writing and wait for their followers, and every worker's listing of the records it holds is
// compared with the table: acknowledged enrolments lost, acknowledged removals whose rows are kept, records held
// twice, workers that differ from the table. Prints one summary line (with the longest call of any worker) and the
// failed calls by code and message, and exits non-zero on any loss, kept row, record held twice or differing worker.
// Unless --forks is 0, each worker forks once at a random moment of the run while a thread of its own searches
// without pause: the child goes on as a worker of its own through the SDK it inherited (its records and listing
// count as another process's), the parent goes on as before.
//   chaos_bench "<libpq connection string of a role that may create databases>" [--processes N] [--seconds S]
//               [--seed X] [--key K] [--quiet-seconds Q] [--forks 0|1]
// Defaults: 4 processes, 120 s, seed 1, no encryption, 10 s of quiescence (the followers check every second), forks.
// The bench's database is dropped at the end. Not for CI.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>
#include <spdlog/sinks/base_sink.h>

#include "matcher/cppmatcher.h"
#include "matcher/matcherFactory.h"
#include "plain_sql.h"
#include "random_faceprint.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SLOTS = 128;
constexpr const char* COLLECTION = "chaos";
constexpr const char* APPLICATION = "qv_chaos_";
constexpr int NOTICE_CHECK_SECONDS = 1;
constexpr double HANG_SECONDS = 180;  // a worker still busy this long after a phase ends is reported as hung

struct Options {
    std::string server;    // as given
    std::string database;  // the bench's own database
    std::string conninfo;  // and how to reach it
    int processes = 4;
    double seconds = 120;
    double quietSeconds = 10;
    unsigned seed = 1;
    std::string key;
    bool forks = true;
};

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// ---- the proxy ------------------------------------------------------------------------

enum class Mode { PASS, FREEZE, OUTAGE };

// Forwards every connection made to its port to the server, one poll loop on a thread of its own.
class Proxy {
  public:
    Proxy(const sockaddr_storage& server, socklen_t serverLength) : server_(server), serverLength_(serverLength) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open a proxy port");
        port_ = ntohs(address.sin_port);
    }
    ~Proxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        closeAll();
        close(listener_);
    }
    int port() const { return port_; }
    int listener() const { return listener_; }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void setMode(Mode mode) { mode_ = mode; }
    void cut() { ++cuts_; }
    int connections() const { return connections_; }

  private:
    struct Pair {
        int client, server;
    };

    void closeAll() {
        for (const Pair& pair : pairs_) {
            shutdown(pair.client, SHUT_RDWR);
            shutdown(pair.server, SHUT_RDWR);
            close(pair.client);
            close(pair.server);
        }
        pairs_.clear();
    }

    void accept1() {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int server = mode_ == Mode::PASS ? socket(server_.ss_family, SOCK_STREAM, 0) : -1;
        if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&server_), serverLength_) != 0) {
            if (server >= 0) close(server);
            close(client);
            return;
        }
        pairs_.push_back({client, server});
        ++connections_;
    }

    // Copies what `from` has to `to`; false when either side is done.
    static bool forward(int from, int to) {
        char buffer[65536];
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0) return false;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    void run() {
        int cutsSeen = 0;
        while (!stop_) {
            const Mode mode = mode_;
            if (cuts_ != cutsSeen || mode == Mode::OUTAGE) {
                cutsSeen = cuts_;
                closeAll();
            }
            // A frozen proxy neither accepts nor forwards: new connections wait in the backlog.
            std::vector<pollfd> fds;
            if (mode != Mode::FREEZE) {
                fds.push_back({listener_, POLLIN, 0});
                for (const Pair& pair : pairs_) {
                    fds.push_back({pair.client, POLLIN, 0});
                    fds.push_back({pair.server, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents) accept1();
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs_.size() && 2 * i + 2 < fds.size(); ++i) {
                const Pair pair = pairs_[i];
                const short fromClient = fds[2 * i + 1].revents, fromServer = fds[2 * i + 2].revents;
                const bool open = (!fromClient || forward(pair.client, pair.server)) &&
                                  (!fromServer || forward(pair.server, pair.client));
                if (open) {
                    kept.push_back(pair);
                } else {
                    close(pair.client);
                    close(pair.server);
                }
            }
            // Pairs accepted in this turn come after those polled.
            kept.insert(kept.end(), pairs_.begin() + std::min(pairs_.size(), (fds.size() - 1) / 2), pairs_.end());
            pairs_ = std::move(kept);
        }
    }

    sockaddr_storage server_;
    socklen_t serverLength_;
    int listener_ = -1, port_ = 0;
    std::vector<Pair> pairs_;
    std::atomic<Mode> mode_{Mode::PASS};
    std::atomic<int> cuts_{0}, connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void serverAddress(const std::string& conninfo, sockaddr_storage& address, socklen_t& length) {
    PGconn* db = PQconnectdb(conninfo.c_str());
    if (PQstatus(db) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(db));
    const std::string host = PQhostaddr(db) && *PQhostaddr(db) ? PQhostaddr(db) : PQhost(db);
    const std::string port = PQport(db);
    PQfinish(db);
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (host.empty() || host[0] == '/' || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        throw std::runtime_error("the server must be reached over TCP (host=..., port=...)");
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
}

// ---- the workers ----------------------------------------------------------------------

enum Phase { RUN, QUIESCE, LIST };

// Shared by the conductor and the workers (an anonymous shared mapping made before they are forked).
struct Shared {
    std::atomic<int> phase;
    std::atomic<int> stopped;  // workers that have left the write loop, forked children included
    std::atomic<int> forked;   // workers' forked children
};

// Where a worker's forked child writes what it did.
std::string forkedPath(const std::string& path) { return path + ".fork"; }

// Keeps the latest warning or error the store logged, to name a failed call by it.
class LastMessage : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(last_);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (message.level >= spdlog::level::warn) last_.assign(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

  private:
    std::string last_;
};

InternalConfig benchConfig() {
    InternalConfig config;
    config.numDbRetries = 6;
    config.dbNotificationCheckFrequency = NOTICE_CHECK_SECONDS;
    return config;
}

ConfigurationOptions storeOptions(const Options& options) {
    ConfigurationOptions store;
    store.dbms = DatabaseManagementSystem::POSTGRESQL;
    store.encrypt_database.enable_encryption = !options.key.empty();
    store.encrypt_database.key = options.key;
    return store;
}

// What a worker did, written to `path` one line each: "E uuid" acknowledged enrolment, "R uuid" acknowledged
// removal, "U uuid" removal that failed (it may or may not have happened), "H uuid" a held record after
// quiescence, "F message" a failed call, "S n" searches made, "X" the listing could not be made.
int workerProcess(const Options& options, int index, int port, Shared* shared, const std::string& path) {
    pid_t child = 0;      // the worker's forked child, once forked
    bool forked = false;  // this process is that child
    auto lastMessage = std::make_shared<LastMessage>();
    auto logger = std::make_shared<spdlog::logger>("chaos_bench", lastMessage);
    logger->set_level(spdlog::level::warn);
    const std::string conninfo = options.conninfo + " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(port) +
                                 " application_name=" + APPLICATION + std::to_string(index);
    std::ofstream out(path);
    const auto failed = [&](const char* call, ErrorCode code) {
        const std::string message = lastMessage->take();
        out << "F " << call << " " << static_cast<int>(code) << ": " << (message.empty() ? "-" : message) << "\n";
    };
    // A call's code; an exception counts as FAILED with its text.
    double longestMs = 0;  // the longest call
    const auto guarded = [&](const char* call, const std::function<ErrorCode()>& body) {
        lastMessage->take();
        const auto start = Clock::now();
        const auto timed = [&] {
            longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        try {
            const ErrorCode code = body();
            timed();
            if (code != ErrorCode::NO_ERROR) failed(call, code);
            return code;
        } catch (const std::exception& error) {
            timed();
            out << "F " << call << " exception: " << error.what() << "\n";
            return ErrorCode::FAILED;
        }
    };

    const auto built = MatcherFactory::makeMatcher(storeOptions(options), benchConfig(), logger);
    CppMatcher& matcher = *built;
    bool ready =
        guarded("connect", [&] { return matcher.createDatabaseConnection(conninfo); }) == ErrorCode::NO_ERROR &&
        guarded("load", [&] { return matcher.loadCollection(COLLECTION); }) == ErrorCode::NO_ERROR;
    std::mt19937 random(options.seed * 1000 + static_cast<unsigned>(index));
    std::vector<std::string> own;  // acknowledged enrolments not yet removed
    std::size_t searches = 0, enrolled = 0;
    const Clock::time_point forkAt =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           options.seconds * std::uniform_real_distribution<double>(0.2, 0.8)(random)));
    std::string prefix = "p" + std::to_string(index) + "-";
    while (ready && shared->phase == RUN) {
        if (options.forks && !forked && child == 0 && Clock::now() >= forkAt) {
            // A thread of the worker inside its searches while the fork happens. Left behind unjoined in the child,
            // where it does not exist.
            std::atomic<bool> searching{true};
            std::atomic<long> searched{0};
            auto* searcher = new std::thread([&, seed = random()] {
                std::mt19937 own(seed);
                while (searching) {
                    Candidate candidate;
                    bool found = false;
                    try {
                        matcher.identifyTopCandidate(bench::randomFaceprint(own, SLOTS), candidate, found, 0.9f);
                    } catch (const std::exception&) {
                    }
                    ++searched;
                }
            });
            while (searched == 0) sleepSeconds(0.001);
            ++shared->forked;
            out.flush();
            child = fork();
            if (child == 0) {
                forked = true;
                out.close();
                out.open(forkedPath(path));
                own.clear();
                prefix = "p" + std::to_string(index) + "f-";
            } else {
                searching = false;
                searcher->join();
                delete searcher;
                if (child < 0) {
                    out << "F fork " << std::strerror(errno) << "\n";
                    --shared->forked;
                }
            }
        }
        const int choice = static_cast<int>(random() % 10);
        if (choice < 6 || own.empty()) {
            std::string uuid;
            const Faceprint faceprint = bench::randomFaceprint(random, SLOTS);
            const std::string identity = prefix + std::to_string(enrolled++);
            if (guarded("enroll", [&] { return matcher.enrollIdentity(faceprint, identity, uuid); }) ==
                ErrorCode::NO_ERROR) {
                out << "E " << uuid << "\n";
                own.push_back(uuid);
            }
        } else if (choice < 9) {
            const std::size_t pick = random() % own.size();
            const std::string uuid = own[pick];
            own[pick] = own.back();
            own.pop_back();
            const bool removed =
                guarded("remove_by_UUID", [&] { return matcher.removeByUUID(uuid); }) == ErrorCode::NO_ERROR;
            out << (removed ? "R " : "U ") << uuid << "\n";
        } else {
            Candidate candidate;
            bool found = false;
            const Faceprint probe = bench::randomFaceprint(random, SLOTS);
            guarded("identify", [&] { return matcher.identifyTopCandidate(probe, candidate, found, 0.9f); });
            ++searches;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    }
    out << "S " << searches << "\nL " << longestMs << "\n";
    out.flush();
    ++shared->stopped;
    while (shared->phase != LIST) sleepSeconds(0.05);
    std::unordered_multimap<std::string, std::string> identities;
    if (guarded("get_collection_identities", [&] { return matcher.getCollectionIdentities(COLLECTION, identities); }) ==
        ErrorCode::NO_ERROR) {
        for (const auto& entry : identities) out << "H " << entry.second << "\n";
    } else {
        out << "X\n";
    }
    out.flush();
    int childStatus = 0;
    if (child > 0 && (waitpid(child, &childStatus, 0) != child || childStatus != 0)) return 1;
    return out ? 0 : 1;
}

// ---- the conductor --------------------------------------------------------------------

struct Injected {
    std::atomic<int> cuts{0}, outages{0}, freezes{0}, terminations{0}, sessionsEnded{0};
};

// Injects faults into one worker's proxy until `end`: a pause of 2-8 s, then one fault at random.
void injectFaults(const Options& options, int index, Proxy& proxy, Clock::time_point end, Injected& injected) {
    std::mt19937 random(options.seed * 7919 + static_cast<unsigned>(index));
    // Freezes reach past the store's silence limit (15 s), which then ends the frozen statement.
    std::uniform_real_distribution<double> pause(2, 8), outage(1, 5), freeze(2, 20);
    PGconn* admin = PQconnectdb(options.server.c_str());
    const auto hold = [&](Mode mode, double seconds) {
        proxy.setMode(mode);
        sleepSeconds(seconds);
        proxy.setMode(Mode::PASS);
    };
    while (Clock::now() + std::chrono::seconds(2) < end) {
        sleepSeconds(pause(random));
        if (Clock::now() >= end) break;
        switch (random() % 4) {
            case 0:
                proxy.cut();
                ++injected.cuts;
                break;
            case 1:
                hold(Mode::OUTAGE, outage(random));
                ++injected.outages;
                break;
            case 2:
                hold(Mode::FREEZE, freeze(random));
                ++injected.freezes;
                break;
            default:
                try {
                    injected.sessionsEnded += std::stoi(bench::runSql(
                        admin, std::string("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                           "application_name = '") +
                                   APPLICATION + std::to_string(index) + "' AND datname = '" + options.database + "'"));
                    ++injected.terminations;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "chaos_bench: %s\n", error.what());
                }
        }
    }
    PQfinish(admin);
}

struct WorkerRecord {
    std::vector<std::string> enrolled, removed, uncertain, held;
    std::map<std::string, int> failures;
    std::size_t searches = 0;
    double longestMs = 0;
    bool listed = true;
};

WorkerRecord readRecord(const std::string& path) {
    WorkerRecord record;
    const std::map<char, std::vector<std::string>*> lists = {
        {'E', &record.enrolled}, {'R', &record.removed}, {'U', &record.uncertain}, {'H', &record.held}};
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::string rest = line.size() > 2 ? line.substr(2) : "";
        if (lists.count(line[0])) lists.at(line[0])->push_back(rest);
        if (line[0] == 'F') ++record.failures[rest];
        if (line[0] == 'S') record.searches = std::stoul(rest);
        if (line[0] == 'L') record.longestMs = std::stod(rest);
        if (line[0] == 'X') record.listed = false;
    }
    return record;
}

// Waits for every worker until `seconds` have passed; false (and the worker killed) for one that has not exited.
std::vector<bool> awaitWorkers(const std::vector<pid_t>& workers, double seconds) {
    std::vector<bool> exited(workers.size(), false);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t done = 0; done < workers.size() && Clock::now() < end;) {
        for (std::size_t i = 0; i < workers.size(); ++i)
            if (!exited[i] && waitpid(workers[i], nullptr, WNOHANG) == workers[i]) exited[i] = true, ++done;
        sleepSeconds(0.1);
    }
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (!exited[i]) {
            kill(workers[i], SIGKILL);
            waitpid(workers[i], nullptr, 0);
        }
    return exited;
}

int conduct(Options options) {
    const std::string database = "qv_chaos_bench_" + std::to_string(getpid());
    options.database = database;
    options.conninfo = options.server + " dbname=" + database;
    std::printf("chaos_bench: %d processes, %.0f s, seed %u%s; load average %.1f on %u cores\n", options.processes,
                options.seconds, options.seed, options.key.empty() ? "" : ", encrypted", loadAverage(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    serverAddress(options.server, address, addressLength);

    // The collection is made by a process of its own, so that this one forks its workers before it has threads.
    const pid_t maker = fork();
    if (maker == 0) {
        const auto built = MatcherFactory::makeMatcher(
            storeOptions(options), benchConfig(),
            std::make_shared<spdlog::logger>("chaos_bench", std::make_shared<LastMessage>()));
        CppMatcher& matcher = *built;
        _exit(matcher.createDatabaseConnection(options.conninfo) == ErrorCode::NO_ERROR &&
                      matcher.createCollection(COLLECTION) == ErrorCode::NO_ERROR
                  ? 0
                  : 1);
    }
    int status = 0;
    if (maker < 0 || waitpid(maker, &status, 0) != maker || status != 0)
        throw std::runtime_error("cannot create the collection");

    auto* shared =
        static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) throw std::runtime_error("cannot map the shared state");
    new (shared) Shared{};
    std::vector<std::unique_ptr<Proxy>> proxies;
    std::vector<std::string> paths;
    for (int i = 0; i < options.processes; ++i) {
        proxies.push_back(std::make_unique<Proxy>(address, addressLength));
        paths.push_back("/tmp/" + database + "_" + std::to_string(i) + ".txt");
    }
    std::vector<pid_t> workers;
    for (int i = 0; i < options.processes; ++i) {
        const pid_t worker = fork();
        if (worker == 0) {
            for (const auto& proxy : proxies) close(proxy->listener());
            _exit(workerProcess(options, i, proxies[i]->port(), shared, paths[i]));
        }
        workers.push_back(worker);
    }

    for (auto& proxy : proxies) proxy->start();
    Injected injected;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> injectors;
    for (int i = 0; i < options.processes; ++i)
        injectors.emplace_back(injectFaults, std::cref(options), i, std::ref(*proxies[i]), end, std::ref(injected));
    for (auto& injector : injectors) injector.join();
    const double loadAtEnd = loadAverage();

    // Quiescence: no faults, no writes, then time for the followers.
    shared->phase = QUIESCE;
    const auto stopDeadline = Clock::now() + std::chrono::duration<double>(HANG_SECONDS);
    while (shared->stopped < options.processes + shared->forked && Clock::now() < stopDeadline) sleepSeconds(0.1);
    sleepSeconds(options.quietSeconds);
    shared->phase = LIST;
    const std::vector<bool> exited = awaitWorkers(workers, HANG_SECONDS);

    // The table, read directly.
    PGconn* db = PQconnectdb(options.conninfo.c_str());
    PGresult* result = PQexec(db, (std::string("SELECT uuid FROM ") + COLLECTION).c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(db));
    std::multiset<std::string> table;
    for (int row = 0; row < PQntuples(result); ++row) table.insert(PQgetvalue(result, row, 0));
    PQclear(result);
    PQfinish(db);
    const std::set<std::string> tableSet(table.begin(), table.end());

    std::size_t acknowledged = 0, removed = 0, lost = 0, kept = 0, twice = table.size() - tableSet.size(), equal = 0;
    std::size_t searches = 0;
    double longestMs = 0;
    int connections = 0;
    for (const auto& proxy : proxies) connections += proxy->connections();
    std::map<std::string, int> failures;
    std::string perProcess;
    // Each worker's record, then its forked child's (when it forked); a child is waited for by its worker.
    std::vector<std::pair<std::string, bool>> records;
    for (int i = 0; i < options.processes; ++i) {
        records.emplace_back(paths[i], exited[i]);
        if (std::ifstream(forkedPath(paths[i])).good()) records.emplace_back(forkedPath(paths[i]), exited[i]);
    }
    for (const auto& [path, done] : records) {
        WorkerRecord record = readRecord(path);
        std::remove(path.c_str());
        const std::set<std::string> removedHere(record.removed.begin(), record.removed.end()),
            uncertain(record.uncertain.begin(), record.uncertain.end());
        acknowledged += record.enrolled.size();
        removed += record.removed.size();
        searches += record.searches;
        longestMs = std::max(longestMs, record.longestMs);
        for (const std::string& uuid : record.enrolled)
            if (!tableSet.count(uuid) && !removedHere.count(uuid) && !uncertain.count(uuid)) ++lost;
        for (const std::string& uuid : record.removed) kept += tableSet.count(uuid);
        const std::multiset<std::string> held(record.held.begin(), record.held.end());
        const std::set<std::string> heldSet(held.begin(), held.end());
        twice += held.size() - heldSet.size();
        const bool same = done && record.listed && held.size() == heldSet.size() && heldSet == tableSet;
        equal += same;
        perProcess += " " + std::to_string(held.size()) + (same ? "=" : "!=") + std::string(done ? "" : "(hung)");
        for (const auto& failure : record.failures) failures[failure.first] += failure.second;
    }
    std::printf(
        "chaos_bench%s: %d cuts, %d outages, %d freezes, %d terminations (%d sessions); %d connections through the "
        "proxies; %zu enrolments and %zu removals acknowledged, %zu searches, the longest call %.1f s; table %zu rows; "
        "lost %zu, kept %zu, twice %zu; %zu of %zu processes equal to the table (%d forked; held:%s); load average "
        "%.1f at the end\n",
        options.key.empty() ? "" : " (encrypted)", injected.cuts.load(), injected.outages.load(),
        injected.freezes.load(), injected.terminations.load(), injected.sessionsEnded.load(), connections, acknowledged,
        removed, searches, longestMs / 1000, table.size(), lost, kept, twice, equal, records.size(),
        shared->forked.load(), perProcess.c_str(), loadAtEnd);
    for (const auto& failure : failures) std::printf("  failed %5d x %s\n", failure.second, failure.first.c_str());

    PGconn* server = PQconnectdb((options.server + " dbname=template1").c_str());
    bench::runSql(server, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    PQfinish(server);
    return lost || kept || twice || equal != records.size() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: chaos_bench \"<connection>\" [--processes N] [--seconds S] [--seed X] [--key K] "
                     "[--quiet-seconds Q] [--forks 0|1]\n");
        return 2;
    }
    Options options;
    options.server = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--processes")
            options.processes = std::stoi(value);
        else if (flag == "--seconds")
            options.seconds = std::stod(value);
        else if (flag == "--seed")
            options.seed = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--key")
            options.key = value;
        else if (flag == "--quiet-seconds")
            options.quietSeconds = std::stod(value);
        else if (flag == "--forks")
            options.forks = std::stoi(value) != 0;
        else
            throw std::invalid_argument("unknown option " + flag);
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        return conduct(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "chaos_bench: %s\n", error.what());
        return 2;
    }
}
