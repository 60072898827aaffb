#include "database/postgresFollower.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/result>
#include <pqxx/transaction>

namespace Qelvaris {

namespace {

// A poll takes about this many notices (a little more: the client library hands over what it has read) and then
// lets writers have the connection; the thread polls again at once when more were waiting. A flood of notices
// thus never holds the connection, nor the memory of all its notices, at one time.
constexpr int MAX_NOTICES_PER_POLL = 10000;
// Rows read in one round; a follower that fell behind reads the rest in the rounds after, each one released to
// the store's writers and spliced into memory before the next.
constexpr std::size_t ROWS_PER_ROUND = 2000;
// A transaction takes its id a moment before it becomes known as running; a gap is judged against a snapshot
// taken at least this long after it was found.
constexpr auto GAP_GRACE = std::chrono::seconds(1);
// Past this age or this number of open gaps (a session left open in a transaction keeps its gap), the follower
// stops waiting for single ids and reads the collection again beside the records held.
constexpr auto GAP_LIMIT = std::chrono::minutes(10);
constexpr std::size_t MAX_GAPS = 1000;
// After a notice the follower waits this long for the notices that come with it, then reads.
constexpr auto NOTICE_GATHERING = std::chrono::milliseconds(50);
constexpr auto ACTIVITY_POLL = std::chrono::milliseconds(100);
// The pause before the listener's next attempt to replace a lost connection: doubled per failed attempt up to the
// matcher's spacing of its own attempts.
constexpr std::chrono::milliseconds RECONNECT_PAUSE_FIRST{500};
constexpr std::chrono::milliseconds RECONNECT_PAUSE_MAX{5000};
// UUIDs compared with the table per query after a reconnection: each query holds the store's connection, and so
// this process's writes, for a fraction of a second on a large collection; the thread reads new rows between
// two queries.
constexpr std::size_t RECONCILE_BATCH = 20000;
// The storage of the collection table and of its id sequence: a truncation gives the table new storage, and a
// restarted sequence (also by TRUNCATE ... RESTART IDENTITY) new storage of its own. Takes the table as $1.
const std::string STORAGE_OF_TABLE_AND_SEQUENCE =
    "concat_ws('/', pg_relation_filenode(to_regclass($1)), pg_relation_filenode(pg_get_serial_sequence($1, "
    "'id')::regclass))";
// The periodic count of the table's rows goes through the ids a slice a round, so that no round holds the store's
// connection (and this process's writes) for long: each slice is an index scan of at most this many ids, taken
// at most once per this many times the last slice's duration.
constexpr int64_t COUNT_SLICE_IDS = 65536;
constexpr int COUNT_SPACING = 20;
// After a count that found the records held differ from the table, the next one comes this soon, so that a
// difference that stays is acted on within about one check period.
constexpr auto CONFIRM_PAUSE = std::chrono::milliseconds(500);
// A round that takes longer is logged at debug level.
constexpr auto SLOW_ROUND = std::chrono::milliseconds(100);
// The id sums are kept modulo this, which two sums below it never overflow.
constexpr int64_t ID_SUM_MODULUS = int64_t{1} << 62;
// A row's xmin is the low 32 bits of the transaction id that wrote it.
constexpr int64_t XID_MODULUS = int64_t{1} << 32;

// The thread's transactions only read: each ends with a rollback, as there is nothing to commit, and a break
// after the answers came is met by the next round.

bool isRemoval(const PostgresChange& change) { return change.kind != PostgresChange::Kind::Enrol; }

std::string pendingKey(const PostgresChange& change) {
    return change.kind == PostgresChange::Kind::RemoveByUuid ? "u" + change.uuid : "i" + change.identity;
}

std::string idList(const std::vector<int64_t>& ids, int64_t modulus = 0) {
    std::string list;
    for (const int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(modulus ? id % modulus : id);
    return list;
}

// The followers whose thread may run. The client library makes some tables of its own on their first use, after
// the process-wide matcher was made, so at process exit they are destroyed before the matcher and its store; a
// follower still reading then would read them after they are gone. An exit handler, registered when a follower
// first starts (after the statements of its load, and so after those first uses), runs before that and stops every
// follower. Never destroyed, so that a store that goes after the handler still finds it.
struct RunningFollowers {
    std::mutex mutex;
    std::unordered_set<PostgresFollower*> followers;
    bool handlerRegistered = false;
    bool exiting = false;
};

RunningFollowers& runningFollowers() {
    static RunningFollowers* const running = new RunningFollowers;
    return *running;
}

void stopFollowersAtExit() {
    RunningFollowers& running = runningFollowers();
    std::lock_guard<std::mutex> lock(running.mutex);
    running.exiting = true;
    for (PostgresFollower* follower : running.followers) follower->stopThread();
    running.followers.clear();
}

}  // namespace

struct PostgresFollower::RoundRows {
    pqxx::result gaps;     // rows in the gaps, in id order
    pqxx::result running;  // rows of the load's transactions that have committed since
    pqxx::result tail;     // rows after the position, in id order
    bool gapsCovered = true;
    bool more = false;
};

void PostgresFollower::resetSharedAfterFork() {
    RunningFollowers& running = runningFollowers();
    new (&running.mutex) std::mutex;
    running.followers.clear();  // none runs in the child
}

void PostgresFollower::abandonAfterFork() {
    new (&threadMutex) std::mutex;
    new (&stateMutex) std::mutex;
    // The round the thread was in may have moved the position past rows it had not handed over yet: the child
    // reads the collection again rather than taking it up from there.
    position.collection.clear();
    // The thread object names the parent's thread: dropped without being joined or destroyed (its destructor
    // would end the process), and the stop signal with it, whose condition variable a thread of the parent
    // may have been waiting on.
    static_cast<void>(thread.release());
    static_cast<void>(new std::shared_ptr<Util::TimerKiller>(std::move(killer)));
}

PostgresFollower::PostgresFollower(FollowedStore& store, std::shared_ptr<spdlog::logger> logger,
                                   const InternalConfig& config)
    : store(store), logger(std::move(logger)), config(config) {}

PostgresFollower::~PostgresFollower() { stop(); }

void PostgresFollower::setMatcher(CollectionMatcher* matcher) { this->matcher = matcher; }

// ---- the thread --------------------------------------------------------------------

// Neither takes the list of running followers and the thread's lock at once: the exit handler takes them in that
// order.
void PostgresFollower::stop() {
    {
        RunningFollowers& running = runningFollowers();
        std::lock_guard<std::mutex> lock(running.mutex);
        running.followers.erase(this);
    }
    stopThread();
}

void PostgresFollower::stopThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (killer) killer->kill();
    if (thread && thread->joinable()) thread->join();
}

void PostgresFollower::start() {
    RunningFollowers& running = runningFollowers();
    {
        std::lock_guard<std::mutex> lock(running.mutex);
        if (running.exiting) return;
    }
    {
        std::lock_guard<std::mutex> lock(threadMutex);
        if (killer) killer->kill();
        if (thread && thread->joinable()) thread->join();
        {
            std::lock_guard<std::mutex> state(stateMutex);
            connectionLost = false;
        }
        killer = std::make_shared<Util::TimerKiller>();
        thread = std::make_unique<std::thread>(&PostgresFollower::run, this, killer);
    }
    std::lock_guard<std::mutex> lock(running.mutex);
    if (running.exiting) {  // the exit handler ran while the thread started: it never saw this follower
        stopThread();
        return;
    }
    running.followers.insert(this);
    if (!running.handlerRegistered) running.handlerRegistered = std::atexit(stopFollowersAtExit) == 0;
}

void PostgresFollower::run(std::shared_ptr<Util::TimerKiller> killer) {
    Turn turn;
    turn.nextRead = std::chrono::steady_clock::now();  // the first round reads at once
    while (!killer->killed()) {
        if (!turn.busy()) turn.noticesTaken = waitForActivity(*killer, turn.nextRead);
        if (killer->killed()) return;
        CollectionChanges changes;
        bool compare = false;
        const auto started = std::chrono::steady_clock::now();
        {
            FollowedStore::Lock storeLock(store);
            if (pollLocked(storeLock, turn, changes) == TurnEnd::Stop) return;
            std::lock_guard<std::mutex> state(stateMutex);
            compare = (position.reconcile || reconciliation.running) && !position.replaced;
        }
        const auto read = std::chrono::steady_clock::now();
        // The matcher takes what it is told under its locks in one collection call each (see ForkGate).
        if (!handOver(changes, *killer)) return;
        if (turn.counted) {
            if (!checkCount(turn, *killer)) return;
            // A difference found twice is mended by a comparison, which begins at once.
            std::lock_guard<std::mutex> state(stateMutex);
            compare = (position.reconcile || reconciliation.running) && !position.replaced;
        }
        const auto done = std::chrono::steady_clock::now();
        if (done - started >= SLOW_ROUND)
            logger->debug(
                "A round of the listener took {} ms: {} ms reading the table and its notices, {} ms handing over",
                std::chrono::duration_cast<std::chrono::milliseconds>(done - started).count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(read - started).count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(done - read).count());
        turn.comparisonWaiting = false;
        if (compare && matcher && !compareStep(*killer, turn.comparisonWaiting)) return;
    }
}

int PostgresFollower::waitForActivity(Util::TimerKiller& killer, std::chrono::steady_clock::time_point deadline) {
    while (!killer.killed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return 0;
        int socket = -1;
        {
            const FollowedStore::Lock storeLock(store);
            if (storeLock.connected()) {
                // A statement on the connection (a write of this process, the thread's own last round) reads the
                // notices that arrive meanwhile along with its answers: they wait in the client library, and the
                // socket shows nothing of them until the next notice or the periodic read.
                try {
                    if (const int taken = storeLock.connection().get_notifs()) return taken;
                } catch (const std::exception&) {
                    // A broken connection: the poll meets it.
                }
                socket = storeLock.connection().sock();
            }
        }
        const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, ACTIVITY_POLL);
        if (socket < 0) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        // Only looks: whatever arrived is read under the store's lock. An answer to one of this process's own
        // writes wakes the thread too, which then finds no notice and waits on.
        pollfd readable{socket, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        if (ready > 0 && (readable.revents & POLLIN)) return 0;
        if (ready > 0) std::this_thread::sleep_for(wait);  // a socket closed under it: wait as without one
    }
    return 0;
}

PostgresFollower::TurnEnd PostgresFollower::pollLocked(FollowedStore::Lock& storeLock, Turn& turn,
                                                       CollectionChanges& changes) {
    const auto interval = std::chrono::seconds(std::max(1, config.dbNotificationCheckFrequency));
    logger->trace("Checking for notifications from PostgreSQL server");
    int count = 0;
    try {
        count = receiveNoticesLocked(storeLock, turn);
        bool noticed;
        {
            std::lock_guard<std::mutex> state(stateMutex);
            noticed = enrolmentNoticed || !pending.empty();
            enrolmentNoticed = false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (noticed || turn.rowsWaiting || now >= turn.nextRead) {
            turn.countDue = now >= turn.nextCheck;
            turn.rowsWaiting = readChangesLocked(storeLock, changes, turn);
            turn.nextRead = std::chrono::steady_clock::now() + interval;
            // A count scans the whole table under the store's lock: on a large collection it comes less often,
            // so that it takes no more than a small share of the connection's time.
            if (turn.countDue) turn.nextCheck = std::max(turn.nextRead, now + COUNT_SPACING * turn.countTook);
            if (turn.confirming) {
                turn.nextRead = std::min(turn.nextRead, now + CONFIRM_PAUSE);
                turn.nextCheck =
                    std::min(turn.nextCheck, std::max(turn.nextRead, now + COUNT_SPACING * turn.countTook));
            }
        }
    } catch (const std::exception& error) {
        // The client library refuses a connection that broke earlier (one the last attempt could not replace)
        // with an error of another kind: that connection is lost all the same.
        const bool lost = FollowedStore::sessionEnded(error) || !storeLock.connected();
        if (lost && config.requireStrictCollectionSync) {
            if (matcher) matcher->failureFromListener(std::make_exception_ptr(DatabaseUnreachable(error.what())));
            return TurnEnd::Stop;
        }
        turn.nextRead = std::chrono::steady_clock::now() + interval;
        if (lost) {
            // Back on a new connection, the changes made meanwhile are read at once; while the server stays out
            // of reach, it is tried again after a pause that grows to the matcher's spacing of attempts, not
            // after the check period.
            turn.reconnectPause = turn.reconnectPause.count() == 0 ? RECONNECT_PAUSE_FIRST
                                                                   : std::min<std::chrono::milliseconds>(
                                                                         2 * turn.reconnectPause, RECONNECT_PAUSE_MAX);
            if (connectionLostLocked(error, turn.reconnectPause)) {
                turn.reconnectPause = std::chrono::milliseconds(0);
                turn.nextRead = std::chrono::steady_clock::now();
            } else {
                turn.nextRead = std::min(turn.nextRead, std::chrono::steady_clock::now() + turn.reconnectPause);
            }
        } else if (!tableChangedUnderRoundLocked(storeLock)) {
            logger->warn("Unable to read the changes of collection \"{}\": {}", store.followedLocked().table,
                         error.what());
            requestReloadLocked(nullptr);
        }
    }
    if (count > 0) logger->debug("Postgres notifications processed: {}", count);
    // A flood leaves the allocator holding what its notices took, on this thread's arena, for good; it is handed
    // back to the system once the flood is read.
    if (count >= MAX_NOTICES_PER_POLL) turn.releaseMemory = true;
    if (turn.releaseMemory && !turn.noticesWaiting) {
        malloc_trim(0);
        turn.releaseMemory = false;
    }
    // The receiver logged each dropped notice when it met it.
    store.noticesTakenLocked();
    return TurnEnd::Continue;
}

int PostgresFollower::receiveNoticesLocked(FollowedStore::Lock& storeLock, Turn& turn) {
    int count = std::exchange(turn.noticesTaken, 0);
    turn.noticesWaiting = false;
    for (int received; (received = storeLock.connection().await_notification(0, 10)) > 0;) {
        count += received;
        if (count >= MAX_NOTICES_PER_POLL) {
            turn.noticesWaiting = true;
            return count;
        }
    }
    bool noticed;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        noticed = enrolmentNoticed || !pending.empty();
    }
    if (noticed && std::chrono::steady_clock::now() < turn.nextRead && !turn.rowsWaiting) {
        // Gathers the notices of a burst into one read.
        storeLock.unlock();
        std::this_thread::sleep_for(NOTICE_GATHERING);
        storeLock.lock();
        while (storeLock.connection().await_notification(0, 10) > 0) ++count;
    }
    return count;
}

bool PostgresFollower::connectionLostLocked(const std::exception& error, std::chrono::milliseconds pause) {
    bool firstLoss;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        firstLoss = !connectionLost;
        connectionLost = true;
    }
    if (firstLoss) logger->warn("Unable to check for PostgreSQL notifications, PostgreSQL connection broken");
    logger->debug("{}", error.what());
    return reconnectLocked(firstLoss, pause);
}

bool PostgresFollower::reconnectLocked(bool firstAttempt, std::chrono::milliseconds pause) {
    // The first attempt after a loss and the return are logged as such; the attempts in between, one per poll
    // for as long as the outage lasts, only at debug level.
    const spdlog::level::level_enum level = firstAttempt ? spdlog::level::info : spdlog::level::debug;
    logger->log(level, "Trying to reconnect to PostgreSQL database");
    try {
        store.replaceConnectionLocked();
        logger->info("Was successfully able to reconnect to database");
        std::lock_guard<std::mutex> state(stateMutex);
        connectionLost = false;
        return true;
    } catch (const std::exception& error) {
        logger->log(firstAttempt ? spdlog::level::warn : spdlog::level::debug,
                    "Database reconnect unsuccessful, will try again in {:g} seconds", pause.count() / 1000.0);
        logger->debug("{}", error.what());
        return false;
    }
}

bool PostgresFollower::handOver(CollectionChanges& changes, Util::TimerKiller& killer) {
    if (!matcher || changes.empty()) return true;
    const CollectionMatcher::StopRequested stop = [&killer] { return killer.killed(); };
    bool applied = false;
    try {
        applied = matcher->applyFromListener(changes, stop);
    } catch (const std::exception& error) {
        logger->error("Unable to apply a change from another process: {}", error.what());
    }
    if (applied) return true;
    // The position has moved past rows that memory lacks: only a load may take the collection up again.
    const FollowedStore::Lock storeLock(store);
    {
        std::lock_guard<std::mutex> state(stateMutex);
        position.collection.clear();
    }
    if (!killer.killed()) matcher->reloadFromListener();
    return false;
}

// ---- what the store calls ----------------------------------------------------------

void PostgresFollower::beginLocked(pqxx::connection& connection) {
    const FollowedCollection followed = store.followedLocked();
    const std::string table = store.sqlTableLocked(followed.table);
    pqxx::work transaction(connection);
    // The transactions running now may have taken ids anywhere below the highest one; each is read once it has
    // committed. One started later takes an id above it.
    const pqxx::row row = transaction.exec_params1(
        "SELECT to_regclass($1)::oid::text, " + STORAGE_OF_TABLE_AND_SEQUENCE + ", (SELECT max(id) FROM " + table +
            "), (SELECT string_agg(x::text, ',') FROM txid_snapshot_xip(txid_current_snapshot()) x)",
        table);
    FollowedStore::commitIdempotent(transaction);
    Position next;
    next.collection = followed.table;
    next.conninfo = followed.conninfo;
    next.tableOid = row[0].is_null() ? "" : row[0].as<std::string>();
    next.storage = row[1].is_null() ? "" : row[1].as<std::string>();
    next.high = row[2].is_null() ? 0 : row[2].as<int64_t>();
    if (!row[3].is_null()) {
        const std::string running = row[3].as<std::string>();
        for (std::size_t start = 0; start < running.size();) {
            const std::size_t end = std::min(running.find(',', start), running.size());
            next.loadRunning.push_back(std::stoll(running.substr(start, end - start)));
            start = end + 1;
        }
    }
    std::lock_guard<std::mutex> state(stateMutex);
    position = std::move(next);
    ++generation;
    ownRows.clear();
}

bool PostgresFollower::resumableLocked(const std::string& collection, const std::string& conninfo,
                                       std::string& tableOid) const {
    std::lock_guard<std::mutex> state(stateMutex);
    if (position.collection.empty() || position.collection != collection || position.conninfo != conninfo ||
        position.replaced)
        return false;
    tableOid = position.tableOid;
    return true;
}

void PostgresFollower::connectionReplacedLocked() {
    std::lock_guard<std::mutex> state(stateMutex);
    position.reconcile = true;
    position.compareCause = CompareCause::Reconnection;
}

void PostgresFollower::forgetLocked() {
    clearPendingLocked();
    std::lock_guard<std::mutex> state(stateMutex);
    position = Position();
}

void PostgresFollower::clearPendingLocked() {
    std::lock_guard<std::mutex> state(stateMutex);
    pending.clear();
    pendingKeys.clear();
    enrolmentNoticed = false;
}

void PostgresFollower::queueLocked(PostgresChange change) {
    std::lock_guard<std::mutex> state(stateMutex);
    // Enrolments need no queue, as every new row is read.
    if (!isRemoval(change)) {
        enrolmentNoticed = true;
        return;
    }
    if (pendingKeys.insert(pendingKey(change)).second) pending.push_back(std::move(change));
}

void PostgresFollower::ownRowWrittenLocked(const std::string& uuid) {
    // A row removed before the thread came to it leaves its UUID behind, so the set is emptied when it grows
    // this large.
    constexpr std::size_t MAX_OWN_ROWS = 100000;
    std::lock_guard<std::mutex> state(stateMutex);
    if (ownRows.size() >= MAX_OWN_ROWS) ownRows.clear();
    ownRows.insert(uuid);
}

void PostgresFollower::ownRowFailedLocked(const std::string& uuid) {
    std::lock_guard<std::mutex> state(stateMutex);
    ownRows.erase(uuid);
}

// ---- one round ---------------------------------------------------------------------

bool PostgresFollower::readChangesLocked(const FollowedStore::Lock& storeLock, CollectionChanges& changes, Turn& turn) {
    turn.counted = false;
    const std::string current = store.followedLocked().table;
    Position next;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        waiting = current.empty() || position.collection != current || position.replaced;
        if (waiting) {
            pending.clear();
            pendingKeys.clear();
        }
        next = position;
        turn.countGeneration = generation;
    }
    if (waiting) {
        // The collection waits to be read again: asked again at every periodic read, in case the matcher was busy
        // catching up when it was asked first.
        if (!current.empty() && matcher) matcher->reloadFromListener();
        return false;
    }
    bool more = false;
    bool tooManyGaps = false;
    {
        // One snapshot for the rows and the running transactions, so that what the snapshot cannot see yet is
        // exactly what is still running.
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> transaction(storeLock.connection());
        const pqxx::row snapshot =
            transaction.exec("SELECT txid_snapshot_xmin(s), txid_snapshot_xmax(s) FROM txid_current_snapshot() s")[0];
        if (!tableCurrentLocked(transaction)) return false;
        const RoundRows rows = readRoundRowsLocked(transaction, next);
        more = rows.more;
        tooManyGaps = !advanceLocked(rows, snapshot[0].as<int64_t>(), snapshot[1].as<int64_t>(), next);
        checkRowsLocked(transaction, rows, changes);
        // A slice counted in the snapshot the rows were read in, once the round has read all it could see and
        // while no comparison is due or under way (it may drop records the count finds).
        if (turn.countDue && !more && !next.reconcile && !reconciliation.running) countSliceLocked(transaction, turn);
        transaction.abort();
    }
    std::size_t noticed;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        next.reconcile = position.reconcile;
        position = std::move(next);
        noticed = pending.size();
    }
    // Every removal noticed until now committed before the rows above were read: it is confirmed in a later
    // snapshot and applied after them. Those noticed from here on wait for the next round.
    confirmRemovalsLocked(storeLock, noticed, changes);
    if (tooManyGaps) requestReloadLocked("has ids that stayed missing too long");
    return more;
}

void PostgresFollower::countSliceLocked(pqxx::transaction_base& transaction, Turn& turn) {
    CountSweep& sweep = turn.sweep;
    // A sweep that a reload overtook starts again: its slices counted the rows of the records held before.
    if (sweep.from < 0 || sweep.generation != turn.countGeneration) sweep = CountSweep{0, 0, 0, turn.countGeneration};
    const int64_t to = sweep.from + COUNT_SLICE_IDS;
    // The first slice has no lower end: ids below 1 are none the sequence gave, but rows all the same.
    const int64_t above = sweep.from == 0 ? std::numeric_limits<int64_t>::min() : sweep.from;
    const std::string table = store.sqlTableLocked(store.followedLocked().table);
    const auto started = std::chrono::steady_clock::now();
    const pqxx::row slice = transaction.exec_params1(
        "SELECT count(*), (coalesce(sum(id), 0) % " + std::to_string(ID_SUM_MODULUS) +
            ")::bigint, (SELECT coalesce(max(id), 0) FROM " + table + ") FROM " + table + " WHERE id > $1 AND id <= $2",
        above, to);
    turn.countTook = std::chrono::steady_clock::now() - started;
    sweep.rows += slice[0].as<int64_t>();
    sweep.idSum = (sweep.idSum + slice[1].as<int64_t>()) % ID_SUM_MODULUS;
    if (to < slice[2].as<int64_t>()) {
        sweep.from = to;
        return;
    }
    // Every id counted: the sweep is compared with the records held once the round is handed over. The slices
    // saw the table at different moments, which the comparison allows for: it acts only on a difference that
    // two sweeps of an unchanged table find alike.
    turn.rows = sweep.rows;
    turn.idSum = sweep.idSum;
    turn.counted = true;
    sweep.from = -1;
}

bool PostgresFollower::tableChangedUnderRoundLocked(FollowedStore::Lock& storeLock) {
    // A table dropped after the round found it fails the round's next statement with an error of the server's
    // ("could not open relation"): a fresh look at the table tells the operator what happened.
    try {
        pqxx::read_transaction transaction(storeLock.connection());
        return !tableCurrentLocked(transaction);
    } catch (const std::exception&) {
        return false;
    }
}

bool PostgresFollower::tableCurrentLocked(pqxx::transaction_base& transaction) {
    const std::string collection = store.followedLocked().table;
    const std::string table = store.sqlTableLocked(collection);
    // The table's identity and storage, and whether its id sequence went back behind the position: a truncation
    // or a restarted sequence hands out ids the position has passed.
    const pqxx::row row = transaction.exec_params1(
        "SELECT c.oid::oid::text, CASE WHEN c.oid IS NOT NULL THEN " + STORAGE_OF_TABLE_AND_SEQUENCE +
            " END, CASE WHEN c.oid IS NOT NULL THEN (SELECT CASE WHEN has_sequence_privilege(q, 'SELECT,USAGE') THEN "
            "coalesce(pg_sequence_last_value(q), 0) END FROM (SELECT pg_get_serial_sequence($1, 'id')::regclass q) s) "
            "END FROM (SELECT to_regclass($1) oid) c",
        table);
    std::string storage, tableOid;
    int64_t high;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        tableOid = position.tableOid;
        storage = position.storage;
        high = position.high;
    }
    // The server looks the names up afresh as the statement runs: a table dropped meanwhile may show its old
    // identity beside storage that is gone. Looked up again, it is told apart from a truncation.
    const auto replaced = [&](const pqxx::field& oid) { return oid.is_null() || oid.as<std::string>() != tableOid; };
    const auto replacedSince = [&] {
        return replaced(transaction.exec_params1("SELECT to_regclass($1)::oid::text", table)[0]);
    };
    const char* why = nullptr;
    if (!row[1].is_null() && !storage.empty() && row[1].as<std::string>() != storage)
        why = "was truncated, rewritten or had its id sequence restarted";
    else if (!row[2].is_null() && row[2].as<int64_t>() < high)
        why = "had its id sequence restarted";
    if (replaced(row[0]) || (why && replacedSince())) {
        logger->warn("Collection \"{}\" was removed or replaced by another process; it is read again", collection);
        requestReloadLocked(nullptr);
        return false;
    }
    if (why) {
        requestReloadLocked(why);
        return false;
    }
    return true;
}

bool PostgresFollower::checkCount(Turn& turn, Util::TimerKiller& killer) {
    turn.counted = false;
    std::size_t held = 0;
    CountCheck& last = turn.lastCount;
    if (!matcher || !matcher->countFromListener(held, [&killer] { return killer.killed(); })) {
        last.valid = false;
        return !killer.killed();
    }
    uint64_t current;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        current = generation;
    }
    if (current != turn.countGeneration) {
        // Read again meanwhile: the count belongs to the records held before.
        last.valid = false;
        turn.confirming = false;
        return true;
    }
    const int64_t difference = turn.rows - static_cast<int64_t>(held);
    const bool again = last.valid && last.generation == current && last.difference != last.accepted;
    const int64_t before = last.difference;
    last.valid = true;
    last.generation = current;
    last.difference = difference;
    if (difference == last.accepted) {
        last.compared = false;
        turn.confirming = false;
        return true;
    }
    if (!again) {
        // Found once: this process's own writes and the notices in flight show in one count now and then.
        turn.confirming = true;
        return true;
    }
    turn.confirming = false;
    const FollowedStore::Lock storeLock(store);
    if (last.compared && !lastComparisonChanged && difference == before && difference == last.comparedDifference) {
        logger->debug(
            "Collection \"{}\" has {} rows where {} records are held since they were compared with it: rows that "
            "were refused",
            store.followedLocked().table, turn.rows, held);
        last.accepted = difference;
        last.compared = false;
        return true;
    }
    last.compared = true;
    last.comparedDifference = difference;
    last.valid = false;
    logger->warn(
        "Collection \"{}\" has {} rows where {} records are held (rows were written or removed without a notice, "
        "or below the ids read); the records held are compared with the table",
        store.followedLocked().table, turn.rows, held);
    std::lock_guard<std::mutex> state(stateMutex);
    if (!position.reconcile) position.compareCause = CompareCause::Count;
    position.reconcile = true;
    return true;
}

void PostgresFollower::requestReloadLocked(const char* why) {
    if (why) logger->warn("Collection \"{}\" {}; it is read again", store.followedLocked().table, why);
    {
        std::lock_guard<std::mutex> state(stateMutex);
        position.replaced = true;
    }
    if (matcher) matcher->reloadFromListener();
}

PostgresFollower::RoundRows PostgresFollower::readRoundRowsLocked(pqxx::transaction_base& transaction, Position& next) {
    const FollowedCollection followed = store.followedLocked();
    const std::string columns =
        "SELECT id, " + followed.rowColumns + " FROM " + store.sqlTableLocked(followed.table) + " WHERE ";
    RoundRows rows;
    if (!next.gaps.empty()) {
        std::string ranges;
        for (const Gap& gap : next.gaps)
            ranges += (ranges.empty() ? "" : " OR ") + std::string("id BETWEEN ") + std::to_string(gap.first) +
                      " AND " + std::to_string(gap.last);
        // Bounded as a whole too, so that the index is entered at the first gap whatever plan is chosen.
        rows.gaps = transaction.exec(columns + "id BETWEEN " + std::to_string(next.gaps.front().first) + " AND " +
                                     std::to_string(next.gaps.back().last) + " AND (" + ranges +
                                     ") ORDER BY id LIMIT " + std::to_string(ROWS_PER_ROUND));
    }
    if (!next.loadRunning.empty()) {
        // A transaction seen committed in this snapshot has all its rows in it; one rolled back (or too old to
        // be known) has none left to come.
        const pqxx::result states = transaction.exec(
            "SELECT x, txid_visible_in_snapshot(x, txid_current_snapshot()), coalesce(txid_status(x), 'aborted') "
            "FROM unnest('{" +
            idList(next.loadRunning) + "}'::bigint[]) x");
        std::vector<int64_t> committed, running;
        for (const pqxx::row& state : states) {
            if (state[1].as<bool>())
                committed.push_back(state[0].as<int64_t>());
            else if (state[2].as<std::string>() != "aborted")
                running.push_back(state[0].as<int64_t>());
        }
        if (!committed.empty())
            rows.running =
                transaction.exec(columns + "id <= " + std::to_string(next.high) + " AND xmin::text::bigint IN (" +
                                 idList(committed, XID_MODULUS) + ") ORDER BY id");
        next.loadRunning = std::move(running);
    }
    // Gap rows first: while they fill a round, the gaps above the last one read are not covered yet.
    rows.gapsCovered = rows.gaps.size() < ROWS_PER_ROUND;
    if (rows.gapsCovered)
        rows.tail = transaction.exec(columns + "id > " + std::to_string(next.high) + " ORDER BY id LIMIT " +
                                     std::to_string(ROWS_PER_ROUND - rows.gaps.size()));
    rows.more = !rows.gapsCovered || rows.tail.size() == ROWS_PER_ROUND - rows.gaps.size();
    return rows;
}

bool PostgresFollower::advanceLocked(const RoundRows& rows, int64_t xmin, int64_t xmax, Position& next) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t coveredTo = rows.gapsCovered ? next.high : rows.gaps[rows.gaps.size() - 1][0].as<int64_t>();
    std::vector<Gap> gaps;
    bool expired = false;
    std::size_t r = 0;
    for (Gap gap : next.gaps) {
        for (; r < rows.gaps.size() && rows.gaps[r][0].as<int64_t>() <= gap.last; ++r) {
            const int64_t id = rows.gaps[r][0].as<int64_t>();
            if (id > gap.first) gaps.push_back({gap.first, id - 1, gap.found, gap.xmaxAfter});
            gap.first = id + 1;
        }
        if (gap.first > gap.last) continue;
        if (gap.xmaxAfter < 0 && now - gap.found >= GAP_GRACE) gap.xmaxAfter = xmax;
        const bool final = gap.xmaxAfter >= 0 && gap.xmaxAfter <= xmin && gap.last <= coveredTo;
        if (final) continue;
        expired = expired || now - gap.found > GAP_LIMIT;
        gaps.push_back(gap);
    }
    for (const pqxx::row& row : rows.tail) {
        const int64_t id = row[0].as<int64_t>();
        if (id > next.high + 1) gaps.push_back({next.high + 1, id - 1, now, -1});
        next.high = id;
    }
    next.gaps = std::move(gaps);
    return !expired && next.gaps.size() <= MAX_GAPS;
}

void PostgresFollower::checkRowsLocked(pqxx::transaction_base& transaction, const RoundRows& rows,
                                       CollectionChanges& changes) {
    if (rows.gaps.empty() && rows.running.empty() && rows.tail.empty()) return;
    checkRowListLocked(store.rowCheckLocked(transaction), {&rows.gaps, &rows.running, &rows.tail}, true, changes);
}

void PostgresFollower::checkRowListLocked(const FollowedStore::RowCheckFn& problemOf,
                                          const std::vector<const pqxx::result*>& rows, bool skipOwn,
                                          CollectionChanges& changes) {
    std::unordered_set<int64_t> seen;  // a row of a load's transaction may lie in a gap too
    std::size_t count = 0;
    for (const pqxx::result* part : rows) count += part->size();
    changes.added.reserve(changes.added.size() + count);
    for (const pqxx::result* part : rows)
        for (const pqxx::row& row : *part) {
            if (!seen.insert(row[0].as<int64_t>()).second) continue;
            const pqxx::row fields = row.slice(1, row.size());
            if (skipOwn) {
                std::lock_guard<std::mutex> state(stateMutex);
                if (ownRows.erase(fields[0].c_str())) continue;  // in memory already
            }
            std::string problem;
            try {
                DbManager::Record record({}, {}, {});
                problem = problemOf(fields, record);
                if (problem.empty())
                    changes.added.push_back(
                        {std::move(record.featureVector), std::move(record.identity), std::move(record.uuid)});
            } catch (const std::exception& error) {
                problem = error.what();
            }
            if (!problem.empty()) {
                // A comparison meets again the rows that the load or a round refused (and logged) before.
                if (skipOwn)
                    logger->error("Ignoring stored row {} written by another process: {}", fields[0].c_str(), problem);
                else
                    logger->debug("Ignoring stored row {} below the ids read: {}", fields[0].c_str(), problem);
            }
        }
}

void PostgresFollower::confirmRemovalsLocked(const FollowedStore::Lock& storeLock, std::size_t count,
                                             CollectionChanges& changes) {
    if (count == 0) return;
    std::vector<PostgresChange> noticed;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        count = std::min(count, pending.size());
        noticed.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    }
    pqxx::connection& connection = storeLock.connection();
    const std::string table = store.sqlTableLocked(store.followedLocked().table);
    std::string removed;  // quoted UUIDs for an IN list
    for (const PostgresChange& notice : noticed)
        if (notice.kind == PostgresChange::Kind::RemoveByUuid)
            removed += (removed.empty() ? "" : ",") + connection.quote(notice.uuid);
    pqxx::work transaction(connection);
    std::unordered_set<std::string> present;
    if (!removed.empty())
        for (const pqxx::row& row : transaction.exec("SELECT uuid FROM " + table + " WHERE uuid IN (" + removed + ")"))
            present.insert(row[0].as<std::string>());
    for (const PostgresChange& notice : noticed) {
        if (notice.kind == PostgresChange::Kind::RemoveByUuid) {
            if (!present.count(notice.uuid)) changes.removedUuids.push_back(notice.uuid);
            continue;
        }
        CollectionChanges::IdentityRemoval removal{notice.identity, {}};
        if (store.uuidsOfIdentityLocked(transaction, notice.identity, removal.stored))
            changes.removedIdentities.push_back(std::move(removal));
    }
    transaction.abort();
    std::lock_guard<std::mutex> state(stateMutex);
    for (const PostgresChange& notice : noticed) pendingKeys.erase(pendingKey(notice));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

// ---- comparison with the table -----------------------------------------------------

bool PostgresFollower::compareStep(Util::TimerKiller& killer, bool& more) {
    more = false;
    const CollectionMatcher::StopRequested stop = [&killer] { return killer.killed(); };
    Reconciliation& state = reconciliation;
    bool begin = false;
    {
        const FollowedStore::Lock storeLock(store);
        std::lock_guard<std::mutex> positionLock(stateMutex);
        // Another replaced connection begins the comparison again, with what is held from then on.
        begin = position.reconcile;
        position.reconcile = false;
        const std::string current = store.followedLocked().table;
        const bool following = !current.empty() && position.collection == current && !position.replaced;
        if (!following || (!begin && (state.collection != current || state.generation != generation))) {
            // The collection is read again or was left: the load covers whatever was removed.
            state = Reconciliation();
            return true;
        }
        if (begin) {
            state = Reconciliation();
            state.cause = position.compareCause;
            state.collection = current;
            state.generation = generation;
            state.high = position.high;
        } else if (!state.running) {
            return true;
        }
    }
    if (begin) {
        // Held records were all stored when they were taken in (a load or the thread read them, an enrolment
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
    CollectionChanges changes;
    {
        // The store's writers have the connection between batches, and the thread's rounds come between them.
        const FollowedStore::Lock storeLock(store);
        try {
            pqxx::work transaction(storeLock.connection());
            const std::string table = store.sqlTableLocked(state.collection);
            rows = transaction.exec("SELECT id, uuid FROM " + table + " WHERE id > " + std::to_string(state.after) +
                                    " ORDER BY id LIMIT " + std::to_string(RECONCILE_BATCH));
            std::vector<int64_t> missing;  // rows at or below the position whose UUIDs were not held
            for (const pqxx::row& row : rows) {
                const int64_t id = row[0].as<int64_t>();
                const std::string uuid = row[1].as<std::string>();
                const std::size_t hash = std::hash<std::string>{}(uuid);
                bool held = false;
                for (auto entry = std::lower_bound(state.byHash.begin(), state.byHash.end(),
                                                   std::make_pair(hash, std::size_t{0}));
                     entry != state.byHash.end() && entry->first == hash; ++entry)
                    if (state.held[entry->second] == uuid) {
                        state.stored[entry->second] = true;
                        held = true;
                    }
                if (!held && id <= state.high) missing.push_back(id);
            }
            if (!missing.empty()) {
                // Read and handed over before the next round: a removal committed after this read is confirmed by
                // a later round, and so applied after them.
                const FollowedCollection followed = store.followedLocked();
                const pqxx::result found =
                    transaction.exec("SELECT id, " + followed.rowColumns + " FROM " + table + " WHERE id = ANY('{" +
                                     idList(missing) + "}'::bigint[]) ORDER BY id");
                checkRowListLocked(store.rowCheckLocked(transaction), {&found}, false, changes);
            }
            transaction.abort();
        } catch (const std::exception& error) {
            // Tried again from the same id at the next turn; a broken connection is found and replaced by the
            // next round, and the comparison then begins again. Rows the store cannot read at all (the key check
            // stored now is another key's) are left to a load, which says why.
            if (FollowedStore::sessionEnded(error) || !storeLock.connected()) {
                logger->debug("Comparing the records held with collection \"{}\" failed: {}", state.collection,
                              error.what());
                return true;
            }
            logger->warn("Unable to compare the records held with collection \"{}\": {}", state.collection,
                         error.what());
            state = Reconciliation();
            requestReloadLocked(nullptr);
            return true;
        }
    }
    if (!rows.empty()) state.after = rows[rows.size() - 1][0].as<int64_t>();
    if (!changes.added.empty()) {
        state.added += changes.added.size();
        if (!matcher->applyFromListener(changes, stop)) return false;
        changes = CollectionChanges();
    }
    if (rows.size() == RECONCILE_BATCH) {
        more = true;
        return true;
    }
    const char* const why =
        state.cause == CompareCause::Reconnection ? "while the connection was lost" : "without a notice";
    if (state.added > 0)
        logger->info("Read {} rows below the ids read that were not held when the comparison began (stored {})",
                     state.added, why);
    for (std::size_t i = 0; i < state.held.size(); ++i)
        if (!state.stored[i]) changes.removedUuids.push_back(std::move(state.held[i]));
    lastComparisonChanged = state.added > 0 || !changes.removedUuids.empty();
    state = Reconciliation();
    // The snapshot of a large collection's UUIDs goes back to the system rather than staying with the allocator.
    malloc_trim(0);
    if (!changes.removedUuids.empty())
        logger->info("Dropping {} records whose rows were removed {}", changes.removedUuids.size(), why);
    return matcher->applyFromListener(changes, stop);
}

}  // namespace Qelvaris
