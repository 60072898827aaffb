// The PostgreSQL store's change listener: the background thread that follows the loaded collection's table by
// its ordered ids, checks each new row as a load does, confirms the removals that change notices announce, and
// hands the accepted changes to the matcher; and the reconnection of the listener's own connection after a loss.
#include <malloc.h>
#include <poll.h>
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
// Rows read in one round; a follower that fell behind reads the rest in the rounds after, each one released to
// the store's writers and spliced into memory before the next.
constexpr std::size_t ROWS_PER_ROUND = 2000;
// A newly loaded collection reads this many ids below the highest one again: rows whose transactions were open
// while the load read the table.
constexpr int64_t START_WINDOW = 1000;
// A transaction takes its id a moment before it becomes known as running; a gap is judged against a snapshot
// taken at least this long after it was found.
constexpr auto GAP_GRACE = std::chrono::seconds(1);
// A gap is given up after this long, whatever still runs (a session left open in a transaction would otherwise
// keep every gap), and the oldest go when there are more than this many.
constexpr auto GAP_LIMIT = std::chrono::minutes(10);
constexpr std::size_t MAX_GAPS = 1000;
// After a notice the follower waits this long for the notices that come with it, then reads.
constexpr auto NOTICE_GATHERING = std::chrono::milliseconds(50);
constexpr auto ACTIVITY_POLL = std::chrono::milliseconds(100);
// UUIDs compared with the table per query after a reconnection: each query holds the store's connection, and so
// this process's writes, for a fraction of a second on a large collection; the listener reads new rows between
// two queries.
constexpr std::size_t RECONCILE_BATCH = 20000;

// The listener's transactions only read: each ends with a rollback, as there is nothing to commit, and a break
// after the answers came is met by the next round.

// The removals of notices announce rows that are gone; enrolments need no queue, as every new row is read.
bool isRemoval(const PostgresChange& change) { return change.kind != PostgresChange::Kind::Enrol; }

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

void PostgresDbManager::waitForActivity(Util::TimerKiller& killer, std::chrono::steady_clock::time_point deadline) {
    while (!killer.killed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        int socket = -1;
        {
            std::lock_guard<std::mutex> lock(storeMutex);
            if (connection && connection->is_open()) socket = connection->sock();
        }
        const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, ACTIVITY_POLL);
        if (socket < 0) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        // Only looks: whatever arrived is read under the store's mutex. An answer to one of this process's own
        // writes wakes the listener too, which then finds no notice and waits on.
        pollfd readable{socket, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        if (ready > 0 && (readable.revents & POLLIN)) return;
        if (ready > 0) std::this_thread::sleep_for(wait);  // a socket closed under it: wait as without one
    }
}

void PostgresDbManager::waitOnNotification(std::shared_ptr<Util::TimerKiller> killer) {
    const auto interval = std::chrono::seconds(std::max(1, internalConfig.dbNotificationCheckFrequency));
    const CollectionChangeListener::StopRequested stop = [&killer] { return killer->killed(); };
    auto nextRead = std::chrono::steady_clock::now();  // the first round reads at once
    // More notices or more rows than one round takes, or another step of a comparison with the table: the next
    // turn follows at once.
    bool moreWaiting = false, rowsWaiting = false, releaseFreeMemory = false, reconcileWaiting = false;
    while (!killer->killed()) {
        if (!moreWaiting && !rowsWaiting && !reconcileWaiting) waitForActivity(*killer, nextRead);
        if (killer->killed()) return;
        CollectionChanges changes;
        bool handedOver = false, reconcile = false;
        moreWaiting = false;
        {
            std::unique_lock<std::mutex> lock(storeMutex);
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
                const auto now = std::chrono::steady_clock::now();
                const bool noticed = enrolmentNoticed || !pendingChanges.empty();
                if (noticed && now < nextRead && !moreWaiting && !rowsWaiting) {
                    // Gathers the notices of a burst into one read.
                    lock.unlock();
                    std::this_thread::sleep_for(NOTICE_GATHERING);
                    lock.lock();
                    if (!connection) throw pqxx::broken_connection("No connection to database");
                    while (connection->await_notification(0, 10) > 0) ++count;
                }
                if (noticed || rowsWaiting || now >= nextRead) {
                    enrolmentNoticed = false;
                    rowsWaiting = false;
                    rowsWaiting = readChangesLocked(changes);
                    nextRead = std::chrono::steady_clock::now() + interval;
                }
            } catch (const pqxx::broken_connection& error) {
                if (internalConfig.requireStrictCollectionSync) {
                    if (matcher) matcher->failureFromListener(std::current_exception());
                    handedOver = true;
                } else {
                    const bool firstLoss = !listenerConnectionLost;
                    if (firstLoss)
                        logger->warn("Unable to check for PostgreSQL notifications, PostgreSQL connection broken");
                    listenerConnectionLost = true;
                    logger->debug("{}", error.what());
                    reconnectLocked(firstLoss);
                }
                nextRead = std::chrono::steady_clock::now() + interval;
            } catch (const std::exception& error) {
                // The table could not be read: the collection is read again as a whole.
                logger->warn("Unable to read the changes of collection \"{}\": {}", collectionTable, error.what());
                follow.replaced = true;
                if (matcher) matcher->reloadFromListener();
                nextRead = std::chrono::steady_clock::now() + interval;
            }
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
            reconcile = (follow.reconcile || reconciliation.running) && !follow.replaced;
        }
        if (handedOver) return;
        if (matcher && !changes.empty()) {
            bool applied = false;
            try {
                applied = matcher->applyFromListener(changes, stop);
            } catch (const std::exception& error) {
                logger->error("Unable to apply a change from another process: {}", error.what());
            }
            if (!applied) {
                // The position has moved past rows that memory lacks: only a load may take the collection up again.
                std::lock_guard<std::mutex> lock(storeMutex);
                follow.collection.clear();
                if (!killer->killed() && matcher) matcher->reloadFromListener();
                return;
            }
        }
        reconcileWaiting = false;
        if (reconcile && matcher && !reconcileRemovals(*killer, reconcileWaiting)) return;
    }
}

void PostgresDbManager::queueChangeLocked(PostgresChange change) {
    if (!isRemoval(change)) {
        enrolmentNoticed = true;
        return;
    }
    std::string key = change.kind == PostgresChange::Kind::RemoveByUuid ? "u" + change.uuid : "i" + change.identity;
    if (pendingKeys.insert(std::move(key)).second) pendingChanges.push_back(std::move(change));
}

void PostgresDbManager::clearPendingLocked() {
    pendingChanges.clear();
    pendingKeys.clear();
    enrolmentNoticed = false;
}

void PostgresDbManager::startFollowingLocked() {
    follow = FollowPosition();
    ++followGeneration;
    ownRows.clear();
    pqxx::work transaction(*connection);
    const pqxx::row row = transaction.exec_params1(
        "SELECT to_regclass($1)::oid::text, (SELECT max(id) FROM " + qualified(collectionTable) + ")",
        qualified(collectionTable));
    commitIdempotent(transaction);
    follow.collection = collectionTable;
    follow.conninfo = connectionString;
    follow.tableOid = row[0].is_null() ? "" : row[0].as<std::string>();
    follow.high = row[1].is_null() ? 0 : row[1].as<int64_t>();
    if (follow.high > 0)
        follow.gaps.push_back(
            {std::max<int64_t>(1, follow.high - START_WINDOW + 1), follow.high, std::chrono::steady_clock::now(), -1});
}

bool PostgresDbManager::readChangesLocked(CollectionChanges& changes) {
    if (collectionTable.empty() || follow.collection != collectionTable || follow.replaced) {
        clearPendingLocked();
        return false;
    }
    const std::string table = qualified(collectionTable);
    const auto now = std::chrono::steady_clock::now();
    FollowPosition next = follow;
    bool more = false;
    {
        // One snapshot for the rows and the running transactions, so that what the snapshot cannot see yet is
        // exactly what is still running.
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> transaction(*connection);
        const pqxx::row snapshot = transaction.exec_params1(
            "SELECT txid_snapshot_xmin(s), txid_snapshot_xmax(s), to_regclass($1)::oid::text FROM "
            "txid_current_snapshot() s",
            table);
        const auto xmin = snapshot[0].as<int64_t>(), xmax = snapshot[1].as<int64_t>();
        if (snapshot[2].is_null() || snapshot[2].as<std::string>() != follow.tableOid) {
            logger->warn("Collection \"{}\" was removed or replaced by another process; it is read again",
                         collectionTable);
            follow.replaced = true;
            transaction.abort();
            if (matcher) matcher->reloadFromListener();
            return false;
        }
        const std::string columns = "SELECT id, " + rowColumns() + " FROM " + table + " WHERE ";
        pqxx::result gapRows, tailRows;
        if (!next.gaps.empty()) {
            std::string ranges;
            for (const FollowGap& gap : next.gaps)
                ranges += (ranges.empty() ? "" : " OR ") + std::string("id BETWEEN ") + std::to_string(gap.first) +
                          " AND " + std::to_string(gap.last);
            // Bounded as a whole too, so that the index is entered at the first gap whatever plan is chosen.
            gapRows = transaction.exec(columns + "id BETWEEN " + std::to_string(next.gaps.front().first) + " AND " +
                                       std::to_string(next.gaps.back().last) + " AND (" + ranges +
                                       ") ORDER BY id LIMIT " + std::to_string(ROWS_PER_ROUND));
        }
        // Gap rows first: while they fill a round, the gaps above the last one read are not covered yet.
        const bool gapsCovered = gapRows.size() < ROWS_PER_ROUND;
        const int64_t coveredTo = gapsCovered ? next.high : gapRows[gapRows.size() - 1][0].as<int64_t>();
        if (gapsCovered)
            tailRows = transaction.exec(columns + "id > " + std::to_string(next.high) + " ORDER BY id LIMIT " +
                                        std::to_string(ROWS_PER_ROUND - gapRows.size()));
        more = !gapsCovered || tailRows.size() == ROWS_PER_ROUND - gapRows.size();

        // The gaps lose the ids read; a gap found final is dropped.
        std::vector<FollowGap> gaps;
        std::size_t r = 0;
        for (FollowGap gap : next.gaps) {
            for (; r < gapRows.size() && gapRows[r][0].as<int64_t>() <= gap.last; ++r) {
                const int64_t id = gapRows[r][0].as<int64_t>();
                if (id > gap.first) gaps.push_back({gap.first, id - 1, gap.found, gap.xmaxAfter});
                gap.first = id + 1;
            }
            if (gap.first > gap.last) continue;
            if (gap.xmaxAfter < 0 && now - gap.found >= GAP_GRACE) gap.xmaxAfter = xmax;
            const bool final = gap.xmaxAfter >= 0 && gap.xmaxAfter <= xmin && gap.last <= coveredTo;
            if (final) continue;
            if (now - gap.found > GAP_LIMIT) {
                logger->debug("Collection \"{}\": ids {} to {} given up after waiting for them", collectionTable,
                              gap.first, gap.last);
                continue;
            }
            gaps.push_back(gap);
        }
        for (const pqxx::row& row : tailRows) {
            const int64_t id = row[0].as<int64_t>();
            if (id > next.high + 1) gaps.push_back({next.high + 1, id - 1, now, -1});
            next.high = id;
        }
        if (gaps.size() > MAX_GAPS) {
            logger->debug("Collection \"{}\": {} gaps, the oldest are given up", collectionTable, gaps.size());
            gaps.erase(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() - MAX_GAPS));
        }
        next.gaps = std::move(gaps);

        // Rows are checked as a load checks them, against the collection's metadata record; in an encrypted
        // collection a row must carry its tag.
        if (!gapRows.empty() || !tailRows.empty()) {
            bool hasMetadata = false;
            const CollectionMetadataInternal metadata =
                readMetadataRecord(transaction, metadataTable, false, &hasMetadata);
            RowCheck check = rowCheck(collectionTable, followedCollectionId(transaction), metadata, true);
            std::vector<pqxx::binarystring> bytes;
            changes.added.reserve(gapRows.size() + tailRows.size());
            for (const pqxx::result* rows : {&gapRows, &tailRows})
                for (const pqxx::row& row : *rows) {
                    const pqxx::row fields = row.slice(1, row.size());
                    if (ownRows.erase(fields[0].c_str())) continue;  // in memory already
                    std::string problem;
                    try {
                        requireEncryptionSupported(encryptedSupported);
                        Record record({}, {}, {});
                        problem = !hasMetadata
                                      ? "the collection has no metadata"
                                      : check.problem(storedRow(fields, encryptedSupported, bytes), record, true);
                        if (problem.empty())
                            changes.added.push_back(
                                {std::move(record.featureVector), std::move(record.identity), std::move(record.uuid)});
                    } catch (const std::exception& error) {
                        problem = error.what();
                    }
                    if (!problem.empty())
                        logger->error("Ignoring stored row {} written by another process: {}", fields[0].c_str(),
                                      problem);
                }
        }
        transaction.abort();
    }
    // Every removal noticed until now committed before the rows above were read: it is confirmed in a later
    // snapshot and applied after them. Those noticed from here on wait for the next round.
    confirmRemovalsLocked(pendingChanges.size(), changes);
    next.reconcile = follow.reconcile;
    follow = std::move(next);
    return more;
}

void PostgresDbManager::confirmRemovalsLocked(std::size_t count, CollectionChanges& changes) {
    if (count == 0) return;
    const std::string table = qualified(collectionTable);
    std::string removed;  // quoted UUIDs for an IN list
    for (std::size_t i = 0; i < count; ++i)
        if (pendingChanges[i].kind == PostgresChange::Kind::RemoveByUuid)
            removed += (removed.empty() ? "" : ",") + connection->quote(pendingChanges[i].uuid);
    pqxx::work transaction(*connection);
    std::unordered_set<std::string> present;
    if (!removed.empty())
        for (const pqxx::row& row : transaction.exec("SELECT uuid FROM " + table + " WHERE uuid IN (" + removed + ")"))
            present.insert(row[0].as<std::string>());
    for (std::size_t i = 0; i < count; ++i) {
        const PostgresChange& notice = pendingChanges[i];
        if (notice.kind == PostgresChange::Kind::RemoveByUuid) {
            if (!present.count(notice.uuid)) changes.removedUuids.push_back(notice.uuid);
            continue;
        }
        // Enciphered identities cannot be compared in the table, and no sender removes by identity from such
        // a collection.
        if (templateCrypto) continue;
        CollectionChanges::IdentityRemoval removal{notice.identity, {}};
        const pqxx::result stored =
            encryptedSupported
                ? transaction.exec_params("SELECT uuid FROM " + table + " WHERE identity = $1",
                                          pqxx::binarystring(notice.identity.data(), notice.identity.size()))
                : transaction.exec_params("SELECT uuid FROM " + table + " WHERE identity = $1", notice.identity);
        for (const pqxx::row& row : stored) removal.stored.insert(row[0].as<std::string>());
        changes.removedIdentities.push_back(std::move(removal));
    }
    transaction.abort();
    for (std::size_t i = 0; i < count; ++i) {
        const PostgresChange& notice = pendingChanges[i];
        pendingKeys.erase(notice.kind == PostgresChange::Kind::RemoveByUuid ? "u" + notice.uuid
                                                                            : "i" + notice.identity);
    }
    pendingChanges.erase(pendingChanges.begin(), pendingChanges.begin() + static_cast<std::ptrdiff_t>(count));
}

bool PostgresDbManager::reconcileRemovals(Util::TimerKiller& killer, bool& more) {
    more = false;
    const CollectionChangeListener::StopRequested stop = [&killer] { return killer.killed(); };
    Reconciliation& state = reconciliation;
    bool begin = false;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        // Another replaced connection begins the comparison again, with what is held from then on.
        begin = follow.reconcile;
        follow.reconcile = false;
        const bool current = !collectionTable.empty() && follow.collection == collectionTable && !follow.replaced;
        if (!current || (!begin && (state.collection != collectionTable || state.generation != followGeneration))) {
            // The collection is read again or was left: the load covers whatever was removed.
            state = Reconciliation();
            return true;
        }
        if (begin) {
            state = Reconciliation();
            state.collection = collectionTable;
            state.generation = followGeneration;
        } else if (!state.running) {
            return true;
        }
    }
    if (begin) {
        // Held records were all stored when they were taken in (a load or the listener read them, an enrolment
        // appends after its commit): one whose UUID the table no longer holds was removed.
        if (!matcher->uuidsFromListener(state.held, stop)) return false;
        state.byHash.reserve(state.held.size());
        for (std::size_t i = 0; i < state.held.size(); ++i)
            state.byHash.emplace_back(std::hash<std::string>{}(state.held[i]), i);
        std::sort(state.byHash.begin(), state.byHash.end());
        state.stored.assign(state.held.size(), false);
        state.running = true;
        more = true;
        return true;
    }
    pqxx::result rows;
    {
        // The store's writers have the connection between batches, and the listener's rounds come between them.
        std::lock_guard<std::mutex> lock(storeMutex);
        try {
            if (!connection) throw pqxx::broken_connection("No connection to database");
            pqxx::work transaction(*connection);
            rows =
                transaction.exec("SELECT id, uuid FROM " + qualified(state.collection) + " WHERE id > " +
                                 std::to_string(state.after) + " ORDER BY id LIMIT " + std::to_string(RECONCILE_BATCH));
            transaction.abort();
        } catch (const std::exception& error) {
            // Tried again from the same id at the next turn; a broken connection is found and replaced by the
            // next round, and the comparison then begins again.
            logger->debug("Comparing the records held with collection \"{}\" failed: {}", state.collection,
                          error.what());
            return true;
        }
    }
    for (const pqxx::row& row : rows) {
        state.after = row[0].as<int64_t>();
        const std::string uuid = row[1].as<std::string>();
        const std::size_t hash = std::hash<std::string>{}(uuid);
        for (auto entry =
                 std::lower_bound(state.byHash.begin(), state.byHash.end(), std::make_pair(hash, std::size_t{0}));
             entry != state.byHash.end() && entry->first == hash; ++entry)
            if (state.held[entry->second] == uuid) state.stored[entry->second] = true;
    }
    if (rows.size() == RECONCILE_BATCH) {
        more = true;
        return true;
    }
    CollectionChanges changes;
    for (std::size_t i = 0; i < state.held.size(); ++i)
        if (!state.stored[i]) changes.removedUuids.push_back(std::move(state.held[i]));
    state = Reconciliation();
    // The snapshot of a large collection's UUIDs goes back to the system rather than staying with the allocator.
    malloc_trim(0);
    if (!changes.removedUuids.empty())
        logger->info("Dropping {} records whose rows were removed while the connection was lost",
                     changes.removedUuids.size());
    return matcher->applyFromListener(changes, stop);
}

void PostgresDbManager::replaceConnectionLocked() {
    notificationReceiver.reset();
    std::unique_ptr<pqxx::connection> opened = openConnection(connectionString);
    connection = std::move(opened);
    statementsPrepared = false;
    if (!collectionTable.empty()) {
        notificationReceiver = std::make_unique<QelvarisNotificationReceiver>(
            *connection, collectionTable, *this, logger, receiverException, receiverExceptionSet);
        prepareStatements(encryptedSupported);
    }
    // New rows are read from the position on; removals announced meanwhile are found by comparing UUIDs.
    follow.reconcile = true;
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

}  // namespace Qelvaris
