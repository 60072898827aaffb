// The matcher's side of an unreliable store connection: every store call runs through tryRunDbFunc, which meets
// a broken PostgreSQL connection by reconnecting, reading the loaded collection again and retrying; the reload
// that the store's listener asks for after it lost changes; and the recovery, on a later call, from an outage
// that outlasted the retries.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <pqxx/except>

#include "matcher/cppmatcher.h"

namespace Qelvaris {

namespace {

constexpr int MAX_DB_TRIES = 5;
constexpr uint64_t RECONNECT_SLEEP_MS = 5000;

}  // namespace

// ---- store calls and reconnection --------------------------------------------

ErrorCode CppMatcher::tryRunDbFunc(const std::function<ErrorCode()>& dbFunc, bool writerLockHeld) {
    for (int attempt = 1;; ++attempt) {
        try {
            return dbFunc();
        } catch (const pqxx::broken_connection&) {
            std::string connectionString;
            if (!dbManager->getDatabaseConnectionString(connectionString)) throw;
            if (!reestablishConnection(connectionString, writerLockHeld)) throw;
            if (attempt == MAX_DB_TRIES) throw std::runtime_error("Database connection is intermittent.");
        }
    }
}

bool CppMatcher::reestablishConnection(const std::string& connectionString, bool writerLockHeld) {
    logger->warn("Database connection lost. Attempting to reconnect to database.");
    const auto attempts = static_cast<uint64_t>(std::max(0, internalConfig.numDbRetries));
    const bool reconnected = tryReconnect(attempts, RECONNECT_SLEEP_MS, connectionString);
    // A load in progress (the only caller that holds the writer lock) has no
    // collection loaded yet, so there is nothing to reload.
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
    if (writerLockHeld) {
        logger->info("Database connection re-established.");
        return true;
    }
    // Name and reload under one hold of the lock, so that a load by another
    // caller in between is not undone.
    logger->info("Database connection re-established.");
    if (currentCollection.empty()) return true;
    const std::string collection = currentCollection;
    return reloadLocked(collection) == ErrorCode::NO_ERROR;
}

bool CppMatcher::tryReconnect(uint64_t numAttempts, uint64_t sleepMs, const std::string& connectionString) {
    logger->info("Trying to reconnect to database.");
    for (uint64_t attempt = 0; attempt < numAttempts; ++attempt) {
        logger->info("Attempt: {}", attempt);
        try {
            if (dbManager->createConnection(connectionString)) return true;
        } catch (const std::exception& error) {
            logger->info("Connection threw execption with message: {}", error.what());
        }
        logger->info("Unable to establish connection, sleeping for: {} ms.", sleepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    return false;
}

void CppMatcher::requestReload() { reloadRequested.store(true); }

void CppMatcher::reloadIfRequested() {
    if (!reloadRequested.exchange(false)) return;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    std::unique_lock<SharedMutex> lock(mutex);
    if (currentCollection.empty()) return;
    const std::string collection = currentCollection;
    if (reloadLocked(collection) != ErrorCode::NO_ERROR)
        logger->error("Unable to read collection \"{}\" again from the database", collection);
}

ErrorCode CppMatcher::reloadLocked(const std::string& collection) {
    try {
        const ErrorCode code = loadCollectionLocked(collection);
        recoveryNeeded = connectionLost;
        return code;
    } catch (...) {
        lostCollection = collection;
        recoveryNeeded = true;
        throw;
    }
}

void CppMatcher::recoverLostConnection(bool reload) {
    if (!recoveryNeeded) return;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    std::unique_lock<SharedMutex> lock(mutex);
    if (connectionLost) {
        if (!dbManager->createConnection(connectionString))
            throw std::runtime_error("Unable to connect to the database again");
        connectionLost = false;
        logger->info("Database connection re-established.");
    }
    if (reload && !lostCollection.empty()) {
        const std::string collection = lostCollection;
        if (reloadLocked(collection) != ErrorCode::NO_ERROR)
            logger->error("Unable to read collection \"{}\" again from the database", collection);
    }
    recoveryNeeded = !lostCollection.empty();
}

}  // namespace Qelvaris
