// The PostgreSQL store's change listener: the background thread that waits for change notices on the loaded
// collection's channel, reads back the rows they name, checks them as a load does, and hands the accepted changes
// to the matcher; and the reconnection of the listener's own connection after a loss.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <unordered_set>

#include <pqxx/binarystring>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "database/postgresDbManager.h"
#include "database/rowCheck.h"
#include "util/crypto.h"
#include "util/encoding.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

// A poll takes about this many notices (a little more: the client library hands over what it has read) and then
// lets writers have the connection; the listener polls again at once when more were waiting. A flood of notices
// thus never holds the connection, nor the memory of all its notices, at one time.
constexpr int MAX_NOTICES_PER_POLL = 10000;

}  // namespace

void PostgresDbManager::stopListener() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (timerKiller) timerKiller->kill();
    if (notificationThread && notificationThread->joinable()) notificationThread->join();
}

void PostgresDbManager::launchNotificationHandler() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (timerKiller) timerKiller->kill();
    if (notificationThread && notificationThread->joinable()) notificationThread->join();
    {
        std::lock_guard<std::mutex> storeLock(storeMutex);
        listenerConnectionLost = false;
    }
    timerKiller = std::make_shared<Util::TimerKiller>();
    notificationThread = std::make_unique<std::thread>(&PostgresDbManager::waitOnNotification, this, timerKiller);
}

void PostgresDbManager::waitOnNotification(std::shared_ptr<Util::TimerKiller> killer) {
    const auto interval = std::chrono::seconds(std::max(1, internalConfig.dbNotificationCheckFrequency));
    bool moreWaiting = false, releaseFreeMemory = false;
    while (!killer->waitUntil(std::chrono::system_clock::now() + (moreWaiting ? std::chrono::seconds(0) : interval))) {
        std::vector<CheckedChange> changes;
        bool handedOver = false;
        moreWaiting = false;
        {
            std::lock_guard<std::mutex> lock(storeMutex);
            logger->trace("Checking for notifications from PostgreSQL server");
            int count = 0;
            try {
                if (!connection) throw pqxx::broken_connection("No connection to database");
                for (int received; (received = connection->await_notification(0, 10)) > 0;) {
                    count += received;
                    if (count >= MAX_NOTICES_PER_POLL) {
                        moreWaiting = true;
                        break;
                    }
                }
                // The client library may have taken far more notices than a poll asks for (it reads them
                // while it waits for any answer): the rows are read back a bounded slice at a time.
                for (std::size_t begin = 0; begin < pendingChanges.size(); begin += MAX_NOTICES_PER_POLL) {
                    const std::size_t end = std::min(pendingChanges.size(), begin + MAX_NOTICES_PER_POLL);
                    std::vector<CheckedChange> checked = checkChangesLocked(
                        std::vector<PostgresChange>(pendingChanges.begin() + begin, pendingChanges.begin() + end));
                    changes.insert(changes.end(), std::make_move_iterator(checked.begin()),
                                   std::make_move_iterator(checked.end()));
                }
            } catch (const pqxx::broken_connection& error) {
                if (internalConfig.requireStrictCollectionSync) {
                    if (matcher) matcher->listenerFailed(std::current_exception());
                    handedOver = true;
                } else {
                    const bool firstLoss = !listenerConnectionLost;
                    if (firstLoss)
                        logger->warn("Unable to check for PostgreSQL notifications, PostgreSQL connection broken");
                    listenerConnectionLost = true;
                    logger->debug("{}", error.what());
                    reconnectLocked(firstLoss);
                }
            } catch (const std::exception& error) {
                // The table went away or could not be read: the notices are lost, and with them the changes.
                logger->warn("Unable to read the rows named by change notices: {}", error.what());
                if (matcher) matcher->requestReload();
            }
            clearPendingLocked();
            if (count > 0) logger->debug("Postgres notifications processed: {}", count);
            // A flood leaves the allocator holding what its notices took, on this thread's arena, for good; it is
            // handed back to the system once the flood is read.
            if (count >= MAX_NOTICES_PER_POLL) releaseFreeMemory = true;
            if (releaseFreeMemory && !moreWaiting) {
                malloc_trim(0);
                releaseFreeMemory = false;
            }
            // The receiver logged each dropped notice when it met it.
            if (receiverExceptionSet.exchange(false)) receiverException = nullptr;
        }
        applyChanges(changes, *killer);
        if (handedOver) return;
    }
}

void PostgresDbManager::queueChangeLocked(PostgresChange change) {
    std::string key = change.kind == PostgresChange::Kind::Enrol          ? "e" + change.uuid
                      : change.kind == PostgresChange::Kind::RemoveByUuid ? "u" + change.uuid
                                                                          : "i" + change.identity;
    if (pendingKeys.insert(std::move(key)).second) pendingChanges.push_back(std::move(change));
}

void PostgresDbManager::clearPendingLocked() {
    pendingChanges.clear();
    pendingKeys.clear();
}

std::vector<PostgresDbManager::CheckedChange> PostgresDbManager::checkChangesLocked(
    const std::vector<PostgresChange>& notices) {
    std::vector<CheckedChange> checked;
    if (notices.empty() || collectionTable.empty()) return checked;
    pqxx::connection& db = *connection;
    const std::string table = qualified(collectionTable);
    std::string inserted, removed;  // quoted UUIDs for an IN list
    for (const PostgresChange& notice : notices) {
        std::string* list = notice.kind == PostgresChange::Kind::Enrol          ? &inserted
                            : notice.kind == PostgresChange::Kind::RemoveByUuid ? &removed
                                                                                : nullptr;
        if (list) *list += (list->empty() ? "" : ",") + db.quote(notice.uuid);
    }

    pqxx::work transaction(db);
    std::unordered_map<std::string, Record> rows;
    if (!inserted.empty()) {
        // Rows are checked as a load checks them, against the collection's metadata record; in an encrypted
        // collection a row must carry its tag.
        const pqxx::result model = transaction.exec("SELECT model_name, model_options, template_size FROM " +
                                                    qualified(metadataTable) + metadataRecordOrder("id"));
        CollectionMetadataInternal metadata;
        if (!model.empty()) {
            metadata.modelName = model[0][0].as<std::string>();
            metadata.modelOptions = destringifyModelOptions(model[0][1].as<std::string>());
            metadata.templateSize = static_cast<uint64_t>(std::max(0, model[0][2].as<int32_t>()));
        }
        RowCheck check = rowCheck(collectionTable, metadata, true);
        std::vector<pqxx::binarystring> bytes;
        for (const pqxx::row& row : transaction.exec("SELECT " + rowColumns() + " FROM " + table + " WHERE uuid IN (" +
                                                     inserted + ") ORDER BY id")) {
            std::string problem;
            try {
                requireEncryptionSupported(encryptedSupported);
                Record record({}, {}, {});
                problem = model.empty() ? "the collection has no metadata"
                                        : check.problem(storedRow(row, encryptedSupported, bytes), record, true);
                if (problem.empty()) rows.emplace(record.uuid, std::move(record));
            } catch (const std::exception& error) {
                problem = error.what();
            }
            if (!problem.empty())
                logger->error("Ignoring stored row {} named by a change notice: {}", row[0].c_str(), problem);
        }
    }
    std::unordered_set<std::string> present;
    if (!removed.empty())
        for (const pqxx::row& row : transaction.exec("SELECT uuid FROM " + table + " WHERE uuid IN (" + removed + ")"))
            present.insert(row[0].as<std::string>());

    for (const PostgresChange& notice : notices) {
        switch (notice.kind) {
            case PostgresChange::Kind::Enrol: {
                const auto row = rows.find(notice.uuid);
                if (row != rows.end()) checked.push_back({notice.kind, row->second, {}});
                break;
            }
            case PostgresChange::Kind::RemoveByUuid:
                if (!present.count(notice.uuid)) checked.push_back({notice.kind, Record({}, {}, notice.uuid), {}});
                break;
            case PostgresChange::Kind::RemoveByIdentity: {
                // Enciphered identities cannot be compared in the table, and
                // no sender removes by identity from such a collection.
                if (templateCrypto) break;
                CheckedChange change{notice.kind, Record({}, notice.identity, {}), {}};
                const pqxx::result stored =
                    encryptedSupported
                        ? transaction.exec_params("SELECT uuid FROM " + table + " WHERE identity = $1",
                                                  pqxx::binarystring(notice.identity.data(), notice.identity.size()))
                        : transaction.exec_params("SELECT uuid FROM " + table + " WHERE identity = $1",
                                                  notice.identity);
                for (const pqxx::row& row : stored) change.stored.insert(row[0].as<std::string>());
                checked.push_back(std::move(change));
                break;
            }
        }
    }
    commitIdempotent(transaction);
    return checked;
}

void PostgresDbManager::replaceConnectionLocked() {
    notificationReceiver.reset();
    std::unique_ptr<pqxx::connection> opened = openConnection(connectionString);
    connection = std::move(opened);
    statementsPrepared = false;
    readSchema();
    if (!collectionTable.empty()) {
        notificationReceiver = std::make_unique<QelvarisNotificationReceiver>(
            *connection, collectionTable, *this, logger, receiverException, receiverExceptionSet);
        prepareStatements(encryptedSupported);
    }
    if (matcher) matcher->requestReload();
}

void PostgresDbManager::reconnectLocked(bool firstAttempt) {
    // The first attempt after a loss and the return are logged as such; the
    // attempts in between, one per poll for as long as the outage lasts, only
    // at debug level.
    const spdlog::level::level_enum level = firstAttempt ? spdlog::level::info : spdlog::level::debug;
    logger->log(level, "Trying to reconnect to PostgreSQL database");
    try {
        replaceConnectionLocked();
        logger->info("Was successfully able to reconnect to database");
        listenerConnectionLost = false;
        unreachable = false;
    } catch (const std::exception& error) {
        unreachable = true;
        logger->log(firstAttempt ? spdlog::level::warn : spdlog::level::debug,
                    "Database reconnect unsuccessful, will try again in 30 seconds");
        logger->debug("{}", error.what());
    }
}

void PostgresDbManager::applyChanges(const std::vector<CheckedChange>& changes, Util::TimerKiller& killer) {
    if (!matcher) return;
    // A listener that is told to stop gives up waiting for the matcher's
    // writer lock: whoever stops it may hold that lock.
    const CollectionChangeListener::StopRequested stop = [&killer] { return killer.killed(); };
    try {
        for (const CheckedChange& change : changes) {
            bool applied = false;
            switch (change.kind) {
                case PostgresChange::Kind::Enrol:
                    applied = matcher->enrollIdentityImplLock(change.record.featureVector, change.record.identity,
                                                              change.record.uuid, stop);
                    break;
                case PostgresChange::Kind::RemoveByUuid:
                    applied = matcher->removeByUUIDImplLock(change.record.uuid, stop);
                    break;
                case PostgresChange::Kind::RemoveByIdentity:
                    applied = matcher->removeByIdentityImplLock(change.record.identity, change.stored, stop);
                    break;
            }
            if (!applied && killer.killed()) return;
        }
    } catch (const std::exception& error) {
        logger->error("Unable to apply a change from another process: {}", error.what());
    }
}

}  // namespace Qelvaris
