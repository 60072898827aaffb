#include "database/linkWatchdog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

namespace Qelvaris {

namespace {

// How often the sockets are looked at: the silence limit is kept to within this.
constexpr auto PERIOD = std::chrono::milliseconds(200);

}  // namespace

// Never destroyed: watches may outlive every static object (the process-wide matcher holds its store until exit).
// The thread runs while something is watched. A forked child has no thread and shares the parent's sockets: it
// starts afresh, watching only what it opens itself. (No condition variable: one that a thread of the parent waited
// on at the fork can never be signalled in the child.)
LinkWatchdog& LinkWatchdog::instance() {
    static LinkWatchdog* const watchdog = [] {
        auto* made = new LinkWatchdog;
        pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                       [] {
                           LinkWatchdog& child = instance();
                           child.entries.clear();
                           child.running = false;
                           child.mutex.unlock();
                       });
        return made;
    }();
    return *watchdog;
}

void LinkWatchdog::add(const std::shared_ptr<Entry>& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    if (running) return;
    running = true;
    std::thread([this] { run(); }).detach();
}

void LinkWatchdog::remove(const std::shared_ptr<Entry>& entry) {
    // Under the mutex, so that the socket is never looked at once its watch is gone.
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
}

void LinkWatchdog::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (entries.empty()) {
                running = false;
                return;
            }
            for (const std::shared_ptr<Entry>& entry : entries) check(*entry);
        }
        std::this_thread::sleep_for(PERIOD);
    }
}

void LinkWatchdog::check(Entry& entry) {
    if (entry.cut) return;
    tcp_info info{};
    socklen_t size = sizeof info;
    // A local socket has no network to freeze; a closed connection has nothing to wait for.
    if (getsockopt(entry.socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_ESTABLISHED)
        return;
    // Both are milliseconds since the event. Data sent after the last data received is a request whose answer has
    // not begun; during a long answer, what counts is how long nothing has come.
    const uint32_t sinceSent = info.tcpi_last_data_sent;
    const uint32_t sinceReceived = info.tcpi_last_data_recv;
    uint32_t silence = 0;
    if (sinceSent < sinceReceived)
        silence = sinceSent;
    else if (entry.reading.load() > 0)
        silence = sinceReceived;
    if (std::chrono::milliseconds(silence) < entry.silenceLimit) return;
    entry.cut = true;
    shutdown(entry.socket, SHUT_RDWR);
    entry.logger->warn("The database server has not answered for {:.1f} s: the connection is taken as lost",
                       silence / 1000.0);
}

LinkWatchdog::Watch::Watch(int socket, std::chrono::milliseconds silenceLimit, std::shared_ptr<spdlog::logger> logger)
    : entry(std::make_shared<Entry>()) {
    entry->socket = socket >= 0 ? dup(socket) : -1;
    entry->silenceLimit = silenceLimit;
    entry->logger = std::move(logger);
    if (entry->socket >= 0) instance().add(entry);
}

LinkWatchdog::Watch::~Watch() {
    if (entry->socket < 0) return;
    instance().remove(entry);
    close(entry->socket);
}

LinkWatchdog::Watch::Reading::Reading(Watch* watch) : entry(watch ? watch->entry : nullptr) {
    if (entry) ++entry->reading;
}

LinkWatchdog::Watch::Reading::~Reading() {
    if (entry) --entry->reading;
}

}  // namespace Qelvaris
