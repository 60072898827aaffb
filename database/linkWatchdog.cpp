#include "database/linkWatchdog.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "database/forkGate.h"

namespace Qelvaris {

namespace {

// How often the sockets are looked at: the silence limit is kept to within this.
constexpr auto PERIOD = std::chrono::milliseconds(200);
// How soon the thread notices that the process ends.
constexpr auto STOP_CHECK = std::chrono::milliseconds(20);

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long the question to the server may take to connect, and then to be answered: a third of the silence limit,
// from 2 s (the least the client library keeps to) to 5 s.
std::chrono::milliseconds questionTimeout(std::chrono::milliseconds silenceLimit) {
    return std::clamp<std::chrono::milliseconds>(silenceLimit / 3, std::chrono::seconds(2), std::chrono::seconds(5));
}

const char* verdictText(LinkWatchdog::Verdict verdict) {
    switch (verdict) {
        case LinkWatchdog::Verdict::Idle:
            return "the server waits for the client";
        case LinkWatchdog::Verdict::Unknown:
            return "the server no longer knows the session";
        default:
            return "the server cannot be reached";
    }
}

}  // namespace

void LinkWatchdog::Activity::begin() { begunAt.store(std::max<int64_t>(1, steadyMilliseconds())); }

void LinkWatchdog::Activity::end() { begunAt.store(0); }

// Never destroyed: watches may outlive every static object (the process-wide matcher holds its store until exit).
// The thread runs while something is watched. A forked child has no thread and shares the parent's sockets: it
// starts afresh, watching only what it opens itself. (No condition variable: one that a thread of the parent waited
// on at the fork can never be signalled in the child.) The process ends only once the thread is out of the client
// library: the exit tears down that library's own state and its security libraries', so the thread is stopped and
// waited for first (the exit handler is registered after those libraries were loaded, and so runs before them). It
// is registered with the first connection, before any follower's handler, and so runs after those: a follower
// stopped at exit in a statement on a frozen link still has the link cut.
LinkWatchdog& LinkWatchdog::instance() {
    static LinkWatchdog* const watchdog = [] {
        auto* made = new LinkWatchdog;
        ForkGate::atFork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                         [] {
                             LinkWatchdog& child = instance();
                             child.entries.clear();
                             child.running = false;
                             child.mutex.unlock();
                         });
        std::atexit([] { instance().stop(); });
        return made;
    }();
    return *watchdog;
}

void LinkWatchdog::add(const std::shared_ptr<Entry>& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    if (running || stopping) return;
    running = true;
    std::thread([this] { run(); }).detach();
}

void LinkWatchdog::stop() {
    // A question in flight is waited for: at most about 2 x 5 s.
    std::unique_lock<std::mutex> lock(mutex);
    stopping = true;
    while (running) {
        lock.unlock();
        std::this_thread::sleep_for(STOP_CHECK);
        lock.lock();
    }
}

void LinkWatchdog::remove(const std::shared_ptr<Entry>& entry) {
    // Under the mutex, so that the socket is never looked at or shut down once its watch is gone.
    std::lock_guard<std::mutex> lock(mutex);
    entry->watched = false;
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
}

std::chrono::milliseconds LinkWatchdog::silenceOf(const Entry& entry) {
    const int64_t since = entry.activity->since();
    if (since == 0) return std::chrono::milliseconds(0);
    tcp_info info{};
    socklen_t size = sizeof info;
    // A local socket has no network to freeze; a closed connection has nothing to wait for.
    if (getsockopt(entry.socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_ESTABLISHED)
        return std::chrono::milliseconds(0);
    // From the later of the first request and the last data received: a long answer that keeps coming is not
    // silent.
    const int64_t now = steadyMilliseconds();
    const int64_t lastReceived = now - static_cast<int64_t>(info.tcpi_last_data_recv);
    return std::chrono::milliseconds(now - std::max(since, lastReceived));
}

void LinkWatchdog::run() {
    for (;;) {
        // (entry, its activity's start when found silent)
        std::vector<std::pair<std::shared_ptr<Entry>, int64_t>> silent;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (entries.empty() || stopping) {
                running = false;
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            for (const std::shared_ptr<Entry>& entry : entries)
                if (!entry->cut && now >= entry->nextQuestion && silenceOf(*entry) >= entry->silenceLimit)
                    silent.emplace_back(entry, entry->activity->since());
        }
        // Asked outside the mutex: watches come and go meanwhile.
        for (const auto& [entry, since] : silent) {
            if (stopping) break;
            std::string detail;
            const Verdict verdict = askServer(entry->session, questionTimeout(entry->silenceLimit), &detail);
            std::lock_guard<std::mutex> lock(mutex);
            if (!entry->watched || entry->cut) continue;  // its socket may be closed by now
            // Answered meanwhile, or another request by now: nothing to act on.
            const std::chrono::milliseconds silence = silenceOf(*entry);
            if (silence < entry->silenceLimit || entry->activity->since() != since) continue;
            if (verdict == Verdict::Unclear) {
                // No evidence that the link is gone: the session is left working, and asked again later.
                entry->nextQuestion = std::chrono::steady_clock::now() + entry->silenceLimit;
                if (!entry->unclearLogged)
                    entry->logger->warn(
                        "The database server has not answered for {:.1f} s and cannot tell whether it still works "
                        "on the statement ({}): the connection is left working",
                        silence.count() / 1000.0, detail);
                entry->unclearLogged = true;
                continue;
            }
            if (verdict == Verdict::Working) {
                entry->nextQuestion = std::chrono::steady_clock::now() + entry->silenceLimit;
                entry->logger->debug(
                    "The database server still works on a statement after {:.1f} s; it is left to "
                    "finish",
                    silence.count() / 1000.0);
                continue;
            }
            entry->cut = true;
            shutdown(entry->socket, SHUT_RDWR);
            entry->logger->warn(
                "The database server has not answered for {:.1f} s ({}): the connection is taken as "
                "lost",
                silence.count() / 1000.0, verdictText(verdict));
        }
        for (auto slept = STOP_CHECK; slept <= PERIOD && !stopping; slept += STOP_CHECK)
            std::this_thread::sleep_for(STOP_CHECK);
    }
}

LinkWatchdog::Verdict LinkWatchdog::askServer(const Session& session, std::chrono::milliseconds timeout,
                                              std::string* detail) {
    const auto unclear = [detail](std::string why) {
        if (detail) *detail = std::move(why);
        return Verdict::Unclear;
    };
    PGconn* connection = PQconnectStart(session.conninfo.c_str());
    const auto finish = [connection](Verdict verdict) {
        PQfinish(connection);
        return verdict;
    };
    if (!connection) return Verdict::Unreachable;
    // Connected within the time-out or not, polled here: a server that cannot be reached (refused, no route, no
    // answer in time, a connection closed without a word) is unreachable; one that answers with an error (too
    // many clients, no rights to connect) has said something, which tells nothing of the session asked about.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING; polling != PGRES_POLLING_OK;) {
        if (polling == PGRES_POLLING_FAILED || PQstatus(connection) == CONNECTION_BAD) {
            std::string message = PQerrorMessage(connection);
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            // The server's own error, as libpq reports it after its severity.
            if (message.find("FATAL:") == std::string::npos && message.find("ERROR:") == std::string::npos)
                return finish(Verdict::Unreachable);
            PQfinish(connection);
            return unclear("it refused the question's connection: " + message);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{PQsocket(connection), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (left.count() <= 0 || ready.fd < 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return finish(Verdict::Unreachable);
        polling = PQconnectPoll(connection);
    }
    const std::string pid = std::to_string(session.backendPid);
    const char* values[] = {pid.c_str()};
    if (!PQsendQueryParams(connection,
                           "SELECT state, coalesce(wait_event_type, '') FROM pg_catalog.pg_stat_activity WHERE pid = "
                           "$1::int",
                           1, nullptr, values, nullptr, nullptr, 0))
        return finish(Verdict::Unreachable);
    // The answer is waited for no longer than the connection was.
    const auto answerBy = std::chrono::steady_clock::now() + timeout;
    while (PQisBusy(connection)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - std::chrono::steady_clock::now());
        pollfd readable{PQsocket(connection), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
            !PQconsumeInput(connection))
            return finish(Verdict::Unreachable);
    }
    Verdict verdict = Verdict::Unreachable;
    std::string why;
    for (PGresult* result; (result = PQgetResult(connection)) != nullptr; PQclear(result)) {
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            // Refused (the view's rights taken from the role, for one): an answer, but none about the session.
            const char* message = PQresultErrorMessage(result);
            why = std::string("it refused the question: ") + (message ? message : "");
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            verdict = Verdict::Unclear;
            continue;
        }
        if (PQntuples(result) == 0) {
            verdict = Verdict::Unknown;
            continue;
        }
        // Running the statement, a lock wait included, is working on it; waiting to read from or write to the
        // client, or for the client's next statement, is not: the link holds it up. A state the role may not see,
        // activity tracking turned off ("disabled") or a state not known here cannot be judged.
        const std::string state = PQgetisnull(result, 0, 0) ? "" : PQgetvalue(result, 0, 0);
        const std::string waitingFor = PQgetvalue(result, 0, 1);
        if (state == "active") {
            verdict = waitingFor == "Client" ? Verdict::Idle : Verdict::Working;
        } else if (state == "fastpath function call") {
            verdict = Verdict::Working;
        } else if (state == "idle" || state == "idle in transaction" || state == "idle in transaction (aborted)") {
            verdict = Verdict::Idle;
        } else {
            verdict = Verdict::Unclear;
            why = state.empty()         ? "the session's state is hidden from the role"
                  : state == "disabled" ? "activity tracking is off for the session"
                                        : "the session's state is \"" + state + "\"";
        }
    }
    if (verdict == Verdict::Unclear) {
        PQfinish(connection);
        return unclear(why);
    }
    return finish(verdict);
}

LinkWatchdog::Watch::Watch(int socket, std::shared_ptr<Activity> activity, Session session,
                           std::chrono::milliseconds silenceLimit, std::shared_ptr<spdlog::logger> logger)
    : entry(std::make_shared<Entry>()) {
    entry->socket = socket >= 0 ? dup(socket) : -1;
    entry->activity = std::move(activity);
    entry->session = std::move(session);
    entry->silenceLimit = silenceLimit;
    entry->logger = std::move(logger);
    if (entry->socket >= 0) instance().add(entry);
}

LinkWatchdog::Watch::~Watch() {
    if (entry->socket < 0) return;
    instance().remove(entry);
    close(entry->socket);
}

}  // namespace Qelvaris
