// The follower of a PostgreSQL collection: the background thread that keeps this process's records in step with
// the collection table while other processes write to it. It follows the table by its ordered ids, checks each
// new row as a load does, confirms the removals that change notices announce, compares the records held with
// the table when notices may have been missed, and hands every accepted change to the matcher
// through the change interface. It reaches its store only through FollowedStore (followedStore.h, which states the
// lock order): it borrows the store's connection (the one that listens on the collection's channel) under the
// store's lock, and keeps its own state under a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "database/collectionMatcher.h"
#include "database/followedStore.h"
#include "database/postgresNotificationReceiver.h"
#include "database/timerKiller.h"
#include "sdk/qv_types.h"

namespace pqxx {
class result;
class transaction_base;
}  // namespace pqxx

namespace Qelvaris {

class PostgresFollower {
  public:
    PostgresFollower(FollowedStore& store, std::shared_ptr<spdlog::logger> logger, const InternalConfig& config);
    // Stops the thread.
    ~PostgresFollower();
    PostgresFollower(const PostgresFollower&) = delete;
    PostgresFollower& operator=(const PostgresFollower&) = delete;

    void setMatcher(CollectionMatcher* matcher);
    // Starts the thread (stopping one that runs); it reads at once, then whenever a notice arrives and at least
    // every DB_NOTIFICATION_CHECK_FREQUENCY seconds.
    void start();
    // Returns once the thread has ended; safe to call at any time, from any thread but the follower's own.
    void stop();
    // The same, for the exit handler that stops every follower before the client library's tables go (see the
    // source): leaves the list of running followers alone.
    void stopThread();

    // In a child process just forked (no other thread runs): the parent's thread is not the child's, so it is
    // neither stopped nor waited for, and the locks its threads held are let go. The store starts the child's own
    // thread when it connects again.
    void abandonAfterFork();
    // The same for what every follower of the process shares; once per fork, before abandonAfterFork.
    static void resetSharedAfterFork();

    // The calls below are made by the store, holding its lock.

    // Before a load reads its rows, on the store's `connection`: the table's identity, its highest id and the
    // transactions still running, from which the follower reads on. The rows of those transactions are read once
    // they commit, wherever their ids lie. Forgets any earlier position, queued notice and own row.
    void beginLocked(pqxx::connection& connection);
    // Whether the position belongs to this collection of this database, so that a new connection can take it
    // up instead of loading the collection again; `tableOid` receives the table's identity then.
    bool resumableLocked(const std::string& collection, const std::string& conninfo, std::string& tableOid) const;
    // The listening session was replaced: notices sent meanwhile never arrive, so the follower compares the
    // records held with the table.
    void connectionReplacedLocked();
    // Why the records held are compared with the table: it tells in the log what the records dropped or added
    // went through.
    enum class CompareCause { Reconnection, Count };
    // The store left the collection (or the connection): no position, nothing queued.
    void forgetLocked();
    // Queued notices only; the position stays for a resume.
    void clearPendingLocked();
    // A notice the receiver accepted: an enrolment only asks for a read; a removal is queued (once) until the
    // table confirms it.
    void queueLocked(PostgresChange change);
    // Rows this process enrolled: the matcher has them, so the follower skips them when it reads them. A write
    // that failed forgets its row again, which may be stored all the same.
    void ownRowWrittenLocked(const std::string& uuid);
    void ownRowFailedLocked(const std::string& uuid);

  private:
    // Where the follower stands in the collection table. Rows are read in the order of the table's own `id`;
    // `high` is the highest id read. An id at or below it that was not read is a gap: a row whose transaction
    // had not committed when a higher one was read (it may still come), or one rolled back or removed. A gap
    // is read again at every round until no transaction that can hold one of its ids is still running: the
    // first snapshot taken at least a grace period after the gap was found gives `xmaxAfter`, every transaction
    // that took an id of the gap has begun before it, and once the oldest running transaction is younger, the
    // gap is final.
    struct Gap {
        int64_t first = 0;
        int64_t last = 0;
        std::chrono::steady_clock::time_point found;
        int64_t xmaxAfter = -1;  // -1: not yet known
    };
    struct Position {
        std::string collection;  // the collection table the position belongs to; empty: none
        std::string conninfo;    // the database it was read from
        std::string tableOid;    // that table's identity: another one of the same name is a replaced collection
        std::string storage;     // the storage of the table and its id sequence: see tableCurrentLocked
        int64_t high = 0;
        std::vector<Gap> gaps;  // in id order, not overlapping
        // Transactions that were running when the load read the table: their rows may lie anywhere below
        // `high`, and are read by the transaction that wrote them once it has committed.
        std::vector<int64_t> loadRunning;
        bool reconcile = false;  // removal notices may have been lost: compare UUIDs with the table
        CompareCause compareCause = CompareCause::Reconnection;
        bool replaced = false;  // the table went or was replaced; the matcher reads the collection again
    };
    // The outcome of the last periodic count and what the counts may differ by. A difference that two counts
    // in a row find (a write or a notice in flight may show in one) makes the follower compare the records held
    // with the table, which mends it whatever writes go on meanwhile. A difference that a comparison left as it
    // was, changing nothing, and that two counts after it find again, is rows that memory refuses.
    struct CountCheck {
        bool valid = false;
        uint64_t generation = 0;
        int64_t difference = 0;
        int64_t accepted = 0;
        bool compared = false;           // the last difference found twice made the records be compared with the table
        int64_t comparedDifference = 0;  // that difference
    };
    // A count of the table's rows and of the sum of their ids, taken a slice of ids a round. `from`: the highest
    // id counted so far (-1: no sweep under way); `generation`: the position the sweep began at.
    struct CountSweep {
        int64_t from = -1;
        int64_t rows = 0;
        int64_t idSum = 0;
        uint64_t generation = 0;
    };
    // What one turn of the thread carries over to the next.
    struct Turn {
        std::chrono::steady_clock::time_point nextRead;
        std::chrono::steady_clock::time_point nextCheck;
        bool noticesWaiting = false;                  // a poll stopped at its bound
        bool rowsWaiting = false;                     // more rows than a round reads
        bool comparisonWaiting = false;               // another step of a comparison with the table
        bool releaseMemory = false;                   // a flood of notices was read
        int noticesTaken = 0;                         // by the wait before the poll
        std::chrono::milliseconds reconnectPause{0};  // while the connection is lost: before the next attempt
        // The periodic count: the table's rows and the sum of their ids, each slice in the snapshot of a round
        // that read every row it could see, to compare with the records held once the last slice's round is
        // handed over.
        bool countDue = false;
        bool counted = false;
        bool confirming = false;  // the last count found a difference: the next one comes soon
        int64_t rows = 0;
        int64_t idSum = 0;
        uint64_t countGeneration = 0;                     // the position the count was taken at
        std::chrono::steady_clock::duration countTook{};  // by the last slice
        CountSweep sweep;
        CountCheck lastCount;
        bool busy() const { return noticesWaiting || rowsWaiting || comparisonWaiting; }
    };
    // The comparison under way; only the thread touches it. Records enrolled after it began are not in `held`
    // and so never dropped by it; removals after it began arrive as notices on the session it began on.
    struct Reconciliation {
        bool running = false;
        CompareCause cause = CompareCause::Reconnection;
        std::string collection;
        uint64_t generation = 0;
        // The rows at or below the position when it began and whose UUIDs were not held then are read and added
        // (a row restored below the ids read); those above it are the rounds' to read.
        int64_t high = 0;
        std::size_t added = 0;
        std::vector<std::string> held;  // the UUIDs held when it began
        // (hash of an entry of `held`, its index), sorted: finds a UUID in `held` at a fraction of the cost of
        // sorting the UUIDs themselves, which holds up the rounds on a large collection.
        std::vector<std::pair<std::size_t, std::size_t>> byHash;
        std::vector<bool> stored;  // per entry of `held`: found in the table
        // The table's rows are compared up to this id; from the lowest one, as ids below 1 are rows too.
        int64_t after = std::numeric_limits<int64_t>::min();
    };
    // The rows one round read: those of the gaps and the load's transactions first, then those after `high`.
    struct RoundRows;
    enum class TurnEnd { Continue, Stop };

    void run(std::shared_ptr<Util::TimerKiller> killer);
    // Returns at `deadline`, once the store's connection has something to read (a notice, most likely), or when
    // the thread is stopped. Returns the notices that a statement on the connection had read meanwhile, which it
    // hands to the receiver.
    int waitForActivity(Util::TimerKiller& killer, std::chrono::steady_clock::time_point deadline);
    // Under the store's lock: takes the notices that arrived and, when a read is due, reads the changes. A lost
    // connection is replaced (or, with strict synchronisation, handed to the matcher: Stop).
    TurnEnd pollLocked(FollowedStore::Lock& storeLock, Turn& turn, CollectionChanges& changes);
    // Receives the notices waiting on the connection, at most about MAX_NOTICES_PER_POLL; gathers a burst.
    int receiveNoticesLocked(FollowedStore::Lock& storeLock, Turn& turn);
    // True when a new connection replaced the lost one; `pause` is told in the log as the wait before the next
    // attempt.
    bool connectionLostLocked(const std::exception& error, std::chrono::milliseconds pause);
    // Hands the changes to the matcher; false when it refused them (the collection is then read again).
    bool handOver(CollectionChanges& changes, Util::TimerKiller& killer);

    // One round: reads the rows of the gaps, of the load's transactions and of the tail (at most one batch),
    // checks them as a load does, then confirms the removals noticed until the rows were read. True when more
    // rows wait.
    bool readChangesLocked(const FollowedStore::Lock& storeLock, CollectionChanges& changes, Turn& turn);
    // The table is still the one followed; otherwise the matcher is asked to read the collection again.
    bool tableCurrentLocked(pqxx::transaction_base& transaction);
    // After a round failed with an error of the server's: true when the table was replaced, truncated or had
    // its sequence restarted meanwhile, which is then logged as such and the collection read again.
    bool tableChangedUnderRoundLocked(FollowedStore::Lock& storeLock);
    // The next slice of the periodic count; `turn.counted` once the sweep has counted every id.
    void countSliceLocked(pqxx::transaction_base& transaction, Turn& turn);
    RoundRows readRoundRowsLocked(pqxx::transaction_base& transaction, Position& next);
    // The gaps after the round's rows; a gap found final is dropped, new ones open behind the tail.
    // False when more are open than the follower may keep waiting for.
    bool advanceLocked(const RoundRows& rows, int64_t xmin, int64_t xmax, Position& next);
    void checkRowsLocked(pqxx::transaction_base& transaction, const RoundRows& rows, CollectionChanges& changes);
    // Checks `rows` (the table's id, then the row check's columns) as a load does and adds those that pass to
    // `changes`. With `skipOwn`, a row this process wrote itself is skipped (and forgotten as such): the matcher
    // holds it once the write returns. Otherwise it is added as any other (a write appends only what the matcher
    // does not hold yet): a row removed by hand before the thread read it, then put back, stays among them. A
    // refused row is logged as an error, or without `skipOwn` (a comparison, which meets again the rows that the
    // load or a round refused and logged) at debug level.
    void checkRowListLocked(const FollowedStore::RowCheckFn& problemOf, const std::vector<const pqxx::result*>& rows,
                            bool skipOwn, CollectionChanges& changes);
    // The removals among the first `count` queued notices, checked against the table.
    void confirmRemovalsLocked(const FollowedStore::Lock& storeLock, std::size_t count, CollectionChanges& changes);
    // The periodic check, after a round that counted the table: whether memory holds as many records as the
    // table has rows (a row inserted below the position, or removed without a notice, changes the count).
    // Otherwise the records held are compared with the table (see CountCheck). False when the thread was stopped.
    bool checkCount(Turn& turn, Util::TimerKiller& killer);
    void requestReloadLocked(const char* why);

    // One step of comparing the UUIDs the matcher has with those of the table: the first takes the UUIDs held,
    // each later one compares one batch of the table's rows and adds those below the position that memory lacks,
    // and the last drops the records whose rows are gone.
    // The thread takes a step per turn, between its rounds, so that new rows keep arriving while a large
    // collection is compared. `more` tells whether another step waits. False when the thread was stopped.
    bool compareStep(Util::TimerKiller& killer, bool& more);
    // The listener's reconnection: the store replaces the connection; the first attempt after a loss and the
    // return are logged at the levels of a change of state.
    bool reconnectLocked(bool firstAttempt, std::chrono::milliseconds pause);

    FollowedStore& store;
    std::shared_ptr<spdlog::logger> logger;
    InternalConfig config;
    CollectionMatcher* matcher = nullptr;

    // Serialises starting and stopping the thread (callers on several threads may reconnect at once); the
    // thread never takes it.
    std::mutex threadMutex;
    std::unique_ptr<std::thread> thread;
    std::shared_ptr<Util::TimerKiller> killer;

    // Guards everything below but `reconciliation`; never held across a statement.
    mutable std::mutex stateMutex;
    Position position;
    // Bumped whenever the position starts anew: a comparison begun before belongs to records that may have been
    // read again since.
    uint64_t generation = 0;
    // The removal notices accepted since the last round, and what they hold (kind and UUID or identity), so
    // that a notice repeated within one poll is read back once.
    std::vector<PostgresChange> pending;
    std::unordered_set<std::string> pendingKeys;
    bool enrolmentNoticed = false;
    std::unordered_set<std::string> ownRows;
    // Whether the thread has reported its connection lost (it says so once, and once again when it is back).
    bool connectionLost = false;

    Reconciliation reconciliation;
    // Whether the last comparison that ran to its end dropped or added records; only the thread touches it.
    bool lastComparisonChanged = false;
};

}  // namespace Qelvaris
