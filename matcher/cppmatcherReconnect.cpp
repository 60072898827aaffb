// The matcher's side of an unreliable store connection: every store call runs through tryRunDbFunc, which meets
// a broken PostgreSQL connection by reconnecting, taking the loaded collection up again where its changes were
// read (or reading it again) and retrying; the reload that the store's listener asks for when the collection was
// replaced; and the recovery, on a later call, from an outage that outlasted the retries, which a search only
// sets going in the background.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "matcher/cppmatcher.h"

namespace Qelvaris {

namespace {

constexpr int MAX_DB_TRIES = 5;
constexpr uint64_t RECONNECT_SLEEP_MS = 5000;
// Searches set a catch-up with the database going at most this often.
constexpr auto CATCH_UP_PAUSE = std::chrono::seconds(1);

// What a call that needs the database receives while the server cannot be reached.
DatabaseUnreachable unreachable(const std::string& detail) {
    return DatabaseUnreachable("Error: the database is unreachable (" + detail + ")");
}

}  // namespace

// ---- store calls and reconnection --------------------------------------------

ErrorCode CppMatcher::tryRunDbFunc(const std::function<ErrorCode()>& dbFunc, bool writerLockHeld, bool loading) {
    // Every call has the whole retry window, also while the store's follower finds the server out of reach: a
    // restart or a failover takes some seconds, and the server may be back before the window closes.
    for (int attempt = 1;; ++attempt) {
        try {
            return dbFunc();
        } catch (const DatabaseUnreachable&) {
            std::string connectionString;
            if (!dbManager->getDatabaseConnectionString(connectionString)) throw;
            const uint64_t attempts = static_cast<uint64_t>(std::max(0, internalConfig.numDbRetries));
            // The last attempt's own words name the cause where the server answered (a changed password, a
            // database removed, too many connections).
            std::string failure;
            if (!reestablishConnection(connectionString, writerLockHeld, loading, attempts, failure))
                throw unreachable("no connection could be made in " + std::to_string(attempts) + " attempts" +
                                  (failure.empty() ? "" : ": " + failure));
            if (attempt == MAX_DB_TRIES) throw std::runtime_error("Database connection is intermittent.");
        }
    }
}

bool CppMatcher::writeCollectionMetadata(const DbManager::CollectionMetadataInternal& metadata) {
    return tryRunDbFunc(
               [&] { return dbManager->writeCollectionMetadata(metadata) ? ErrorCode::NO_ERROR : ErrorCode::FAILED; },
               true) == ErrorCode::NO_ERROR;
}

bool CppMatcher::reestablishConnection(const std::string& connectionString, bool writerLockHeld, bool loading,
                                       uint64_t attempts, std::string& failure) {
    logger->warn("Database connection lost. Attempting to reconnect to database.");
    const bool reconnected = tryReconnect(attempts, attempts > 1 ? RECONNECT_SLEEP_MS : 0, connectionString, failure);
    // A load in progress reads the collection itself, so there is nothing to reload.
    std::unique_lock<SharedMutex> lock(mutex, std::defer_lock);
    if (!writerLockHeld) lock.lock();
    if (!reconnected) {
        // The store forgot its connection and collection; the records stay
        // until a later call gets the database back.
        connectionLost = true;
        if (!currentCollection.empty()) lostCollection = currentCollection;
        recoveryNeeded = true;
        logger->error("The database is out of reach; the next call connects again");
        return false;
    }
    if (loading) {
        logger->info("Database connection re-established.");
        return true;
    }
    // Name and reload under one hold of the lock, so that a load by another
    // caller in between is not undone.
    logger->info("Database connection re-established.");
    if (currentCollection.empty()) return true;
    const std::string collection = currentCollection;
    return resumeOrReload(collection, true) == ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::resumeOrReload(const std::string& collection, bool writerLockHeld) {
    std::unique_lock<SharedMutex> lock(mutex, std::defer_lock);
    // The store reads on from where its listener was, when it can: the records stay, and searches go on.
    try {
        // A break meanwhile is met like any other store call's.
        bool resumed = false;
        tryRunDbFunc(
            [&] {
                resumed = dbManager->resumeCollection(collection);
                return ErrorCode::NO_ERROR;
            },
            writerLockHeld);
        if (resumed) {
            if (!writerLockHeld) lock.lock();
            lostCollection.clear();
            recoveryNeeded = connectionLost;
            return ErrorCode::NO_ERROR;
        }
    } catch (const DatabaseUnreachable&) {
        // Lost again: the next call connects and tries again, as after a failed reload.
        if (!writerLockHeld && !lock.owns_lock()) lock.lock();
        lostCollection = collection;
        recoveryNeeded = true;
        throw;
    } catch (const std::exception& error) {
        logger->debug("Collection \"{}\" cannot be taken up again, it is read again: {}", collection, error.what());
    }
    if (lock.owns_lock()) lock.unlock();
    return reload(collection, writerLockHeld);
}

bool CppMatcher::tryReconnect(uint64_t numAttempts, uint64_t sleepMs, const std::string& connectionString,
                              std::string& failure) {
    logger->info("Trying to reconnect to database.");
    // Attempts start `sleepMs` apart: one that waited out its connection time-out (a server that accepts and
    // never answers) takes its time from the pause, and the window stays attempts x pause.
    for (uint64_t attempt = 0; attempt < numAttempts; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        logger->info("Attempt: {}", attempt);
        try {
            if (dbManager->createConnection(connectionString)) return true;
            failure.clear();
        } catch (const std::exception& error) {
            logger->info("Connection threw execption with message: {}", error.what());
            failure = error.what();
            // The client library's message ends in a line break and may span lines: one line in the error.
            for (char& c : failure)
                if (c == '\n') c = ' ';
            while (!failure.empty() && failure.back() == ' ') failure.pop_back();
        }
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const auto pause = std::max(std::chrono::milliseconds(sleepMs) - spent, std::chrono::milliseconds(0));
        logger->info("Unable to establish connection, sleeping for: {} ms.", pause.count());
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Set going at once, not at the next call: a process that only lists or describes the collection (which reads no
// request) would otherwise answer from the records held before.
void CppMatcher::requestReload() {
    reloadRequested.store(true);
    try {
        catchUpInBackground();
    } catch (const std::exception& error) {
        // No thread could start: the next call reads the collection again.
        logger->debug("Unable to start reading the collection again in the background: {}", error.what());
    }
}

void CppMatcher::reloadIfRequested() {
    if (!reloadRequested.exchange(false)) return;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    std::string collection;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        collection = currentCollection;
    }
    if (collection.empty()) return;
    // Built beside the records held: searches go on from them meanwhile.
    if (reload(collection, false) != ErrorCode::NO_ERROR)
        logger->error("Unable to read collection \"{}\" again from the database", collection);
}

ErrorCode CppMatcher::reload(const std::string& collection, bool writerLockHeld) {
    std::unique_lock<SharedMutex> lock(mutex, std::defer_lock);
    try {
        const ErrorCode code = writerLockHeld ? loadCollectionLocked(collection) : loadCollectionBeside(collection);
        if (!writerLockHeld) lock.lock();
        recoveryNeeded = connectionLost;
        return code;
    } catch (...) {
        if (!writerLockHeld) lock.lock();
        lostCollection = collection;
        recoveryNeeded = true;
        throw;
    }
}

void CppMatcher::recoverLostConnection(bool reload) {
    if (!recoveryNeeded) return;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    bool lost;
    std::string connection;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        lost = connectionLost;
        connection = connectionString;
    }
    // Tried without the records' lock: searches go on from memory while the server is asked.
    if (lost) {
        bool connected = false;
        try {
            connected = dbManager->createConnection(connection);
        } catch (const std::exception& error) {
            throw unreachable(error.what());
        }
        if (!connected) throw std::runtime_error("Unable to connect to the database again");
    }
    std::string collection;
    {
        std::unique_lock<SharedMutex> lock(mutex);
        if (lost) {
            connectionLost = false;
            logger->info("Database connection re-established.");
        }
        if (reload) collection = lostCollection;
        recoveryNeeded = !lostCollection.empty();
    }
    // Taken up where the listener stood, or read beside the records held, which searches go on using.
    if (!collection.empty() && resumeOrReload(collection, false) != ErrorCode::NO_ERROR)
        logger->error("Unable to read collection \"{}\" again from the database", collection);
}

void CppMatcher::catchUpInBackground() {
    if (!recoveryNeeded && !reloadRequested) return;
    std::unique_lock<std::mutex> guard(catchUpMutex, std::try_to_lock);
    if (!guard.owns_lock() || catchUpRunning || catchUpStopped) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCatchUp) return;
    nextCatchUp = now + CATCH_UP_PAUSE;
    if (catchUpThread.joinable()) catchUpThread.join();  // the last one has finished
    catchUpRunning = true;
    struct NotStarted {
        std::atomic<bool>& running;
        bool started = false;
        ~NotStarted() {
            if (!started) running = false;  // no thread: a later call tries again
        }
    } notStarted{catchUpRunning};
    catchUpThread = std::thread([this] {
        // A pass throughout: no child starts while this thread is inside the client library's connection code,
        // whose own locks (Kerberos's, TLS's) the child would inherit held, and wait on for good. A fork waits for
        // one attempt at the most (its connection timeout), not for the outage.
        const ForkGate::Pass pass(ForkGate::Holder::Sdk);
        try {
            // The server is asked first holding no lock of the collection: while it is away, the collection's
            // calls go on. Once it answers, the connection is made again or the collection read again, as a call
            // would.
            std::string server;
            {
                std::shared_lock<SharedMutex> lock(mutex);
                server = connectionString;
            }
            if (!server.empty()) dbManager->probeDatabase(server);
            recoverLostConnection();
            reloadIfRequested();
        } catch (const std::exception& error) {
            logger->debug("Catching up with the database failed, a later call tries again: {}", error.what());
        }
        catchUpRunning = false;
    });
    notStarted.started = true;
}

void CppMatcher::stopCatchUp() {
    std::lock_guard<std::mutex> guard(catchUpMutex);
    // The store's listener may still ask for a reload until the store goes: no thread starts after this one.
    catchUpStopped = true;
    if (catchUpThread.joinable()) catchUpThread.join();
}

}  // namespace Qelvaris
