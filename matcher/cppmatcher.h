// The process-wide matcher: holds the loaded collection's templates in memory,
// keeps them in step with the store, and searches them 1:N.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/forkGate.h"
#include "matcher/kernels.h"
#include "matcher/matcher.h"

namespace Qelvaris {

class CppMatcher : public Matcher {
  public:
    // The process-wide instance; the first call builds it from its arguments
    // (concurrent first callers wait for it), later calls ignore theirs. When
    // building throws, the next call tries again.
    static CppMatcher* getInstance(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                                   std::shared_ptr<spdlog::logger> logger);
    ~CppMatcher() override;

    // Threads of a top-1 scan under these settings: the settings' thread count, at most MAX_SCAN_THREADS (the
    // scan is bound by memory reads, which a few threads already keep busy). A count of 0 stands for the default.
    static uint64_t scanThreadsFor(const InternalConfig& internalConfig);
    static constexpr uint64_t MAX_SCAN_THREADS = 6;

    ErrorCode createDatabaseConnection(const std::string& connectionString) override;
    ErrorCode createCollection(const std::string& collectionName) override;
    ErrorCode loadCollection(const std::string& collectionName) override;
    void unloadCollection() override;
    ErrorCode deleteCollection(const std::string& collectionName) override;
    ErrorCode removeByIdentity(const std::string& identity, uint32_t& numRemoved) override;
    ErrorCode removeByUUID(const std::string& uuid) override;
    ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
    ErrorCode identifyTopCandidate(const Faceprint& faceprint, Candidate& candidate, bool& found,
                                   float threshold) override;
    ErrorCode identifyTopCandidates(const Faceprint& faceprint, std::vector<Candidate>& candidates, bool& found,
                                    uint32_t numCandidates, float threshold) override;
    ErrorCode getCollectionNames(std::vector<std::string>& names) override;
    ErrorCode getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;
    ErrorCode getCollectionIdentities(const std::string& collectionName,
                                      std::unordered_multimap<std::string, std::string>& identities) override;

    // Changes that another process made to a shared collection, applied to memory only (no store call): while
    // waiting for the writer lock, `stopRequested` (when given) is asked now and then and true abandons the
    // round. An enrolment whose vector does not fit the loaded collection, or whose UUID is held already, is
    // left out; its vector is the searchable (plain or quantised) form, never enciphered. The records an
    // identity removal takes are found under the shared lock, so that the writer lock is held only to append
    // and to drop records by UUID, none of which scans the records.
    bool applyChangesTakingLock(CollectionChanges& changes, const StopRequested& stopRequested = {});
    bool uuidsHeld(std::vector<std::string>& uuids, const StopRequested& stopRequested = {});
    bool recordsHeld(std::size_t& count, const StopRequested& stopRequested = {});

    // In a child process just forked: forgets the parent's threads and, when the store abandoned the parent's
    // connection, has the next call connect again and take the collection up (see the source).
    void abandonAfterFork();

    // Asked by a store whose change listener lost changes (its connection
    // broke and was replaced): the next identification, enrolment or removal
    // reads the loaded collection again first. Safe from any thread.
    void requestReload();

  protected:
    // Built by MatcherFactory (the process-wide instance among them), or as the base of a class derived from it.
    friend class MatcherFactory;
    CppMatcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
               std::shared_ptr<spdlog::logger> logger);

    // Runs one store call; a broken PostgreSQL connection is re-established
    // (and, unless the call is a load, the loaded collection reloaded) and the call retried, at most five
    // tries in all. `writerLockHeld` tells that the caller holds `mutex`
    // exclusively, so the reconnection must not take it again.
    ErrorCode tryRunDbFunc(const std::function<ErrorCode()>& dbFunc, bool writerLockHeld = false, bool loading = false);
    // Retried as every store call is.
    bool writeCollectionMetadata(const DbManager::CollectionMetadataInternal& metadata) override;
    // `failure` receives what the last failed connection attempt said (a refused password, say).
    bool reestablishConnection(const std::string& connectionString, bool writerLockHeld, bool loading,
                               uint64_t attempts, std::string& failure);
    bool tryReconnect(uint64_t numAttempts, uint64_t sleepMs, const std::string& connectionString,
                      std::string& failure);

  private:
    // One entry of the top-N working set, ordered by score alone.
    struct SearchCandidate {
        SearchCandidate(float score, const std::string& identity, const std::string& uuid)
            : score(score), identity(identity), UUID(uuid) {}
        bool operator<(const SearchCandidate& other) const { return score < other.score; }

        float score;
        std::string identity;
        std::string UUID;
    };

    // A collection read from the store beside the records held, until installCollection puts it in their place.
    struct LoadedCollection {
        TemplateTable records;
        DbManager::CollectionMetadataInternal metadata;
    };
    // Reads the collection from the store into `loaded`, whose metadata starts as emptyCollection leaves it.
    // `writerLockHeld` tells whether the caller holds `mutex` exclusively. Throws the wrong-key error when no
    // record of an encrypted collection passes.
    ErrorCode readCollection(const std::string& collectionName, LoadedCollection& loaded, bool writerLockHeld);
    // Under `mutex` held exclusively: the read collection takes the place of the records held, which `loaded`
    // receives for the caller to free; a failed read (`code`) leaves no collection loaded.
    void installCollection(const std::string& collectionName, LoadedCollection& loaded, ErrorCode code);
    // A collection to read into, with the metadata a load starts from; the caller holds `mutex`.
    LoadedCollection emptyCollection() const;
    // The reload after a reconnection; the caller holds `mutex` exclusively, so searches wait for it.
    ErrorCode loadCollectionLocked(const std::string& collectionName);
    // Every other load: reads the collection beside the records held, while searches go on, and swaps it in.
    // The caller holds `collectionMutex` exclusively (no write can come between) and not `mutex`.
    ErrorCode loadCollectionBeside(const std::string& collectionName);
    // Clears memory and forgets the loaded collection; the caller holds `mutex` exclusively.
    void forgetCollection();
    void requireLoadedCollection(const char* message);
    // The same condition as a search sees it: from the matcher's own state while a collection is held, so that
    // a search never waits for the store.
    void requireSearchableCollection(const char* message);
    // True when a record of this UUID is held; the caller holds `mutex`.
    bool holdsUuid(const std::string& uuid) const;
    // False, with a log line saying why, for a faceprint that no recogniser of the SDK can have made.
    bool acceptFaceprint(const Faceprint& faceprint, const char* operation);
    // The listing of the collection held, when it is `collectionName`; false otherwise.
    bool listHeldIdentities(const std::string& collectionName,
                            std::unordered_multimap<std::string, std::string>& identities);
    // Drops, with a log line, the listed identities that are not text; throws the wrong-key error when that
    // leaves nothing of an encrypted collection.
    void dropUnreadableIdentities(const std::string& collectionName,
                                  std::unordered_multimap<std::string, std::string>& identities);
    // What both searches (top-1 and top-N) do before they take the lock: a failure the listener left is thrown, a
    // threshold above one warned of, a missing collection refused. False for a probe that no recogniser can have
    // made (`found` false then) or that does not fit the collection's templates.
    bool readyToSearch(const Faceprint& probe, float threshold, bool& found);
    // Under the shared lock: throws the homogeneity message when the probe
    // does not fit the records held (the cache may have changed since the check).
    void requireProbeFits(const Faceprint& probe) const;
    // The kernel that scores the records held: from the loaded collection's metadata, not from the options of
    // the first SDK. Early stopping only where `mayStopEarly` (the top-1 scan) and the templates allow it.
    Kernels::Kind searchKind(bool mayStopEarly) const;
    // Removes the rows of a UUID or of an identity from the store, then the records held of them; `numStored`
    // counts the rows the store removed, `numRemoved` the records memory lost.
    ErrorCode removeStoredAndHeld(bool byUuid, const std::string& key, uint32_t& numStored, uint32_t& numRemoved);
    bool lockForListener(const StopRequested& stopRequested);
    bool lockSharedForListener(const StopRequested& stopRequested);
    // Appends a record another process enrolled unless its UUID is held; logs a refusal. The caller holds
    // `mutex` exclusively.
    bool appendFromListener(const std::vector<float>& featureVector, const std::string& identity,
                            const std::string& uuid);
    void reloadIfRequested();
    // Reads `collection` again: under `mutex` held exclusively, or (`writerLockHeld` false, with
    // `collectionMutex` held exclusively) beside the records held. When that throws, the records stay and the
    // collection is kept as lost for the next call to retry.
    ErrorCode reload(const std::string& collection, bool writerLockHeld);
    // After a reconnection: has the store take the collection up again where its listener stood, and reads it
    // again (as `reload` does) only when the store cannot.
    ErrorCode resumeOrReload(const std::string& collection, bool writerLockHeld);
    // A reconnection failed, so the store has no connection (nor collection):
    // connects again and, unless `reload` is false, reads the collection that
    // was loaded then. Throws the store's error while the database is still
    // away, and the next call tries again.
    void recoverLostConnection(bool reload = true);
    // What a search does instead of the two calls above: it never waits for the database, but when the
    // connection is to be recovered or the collection read again, it has a background thread do that (at most
    // one at a time, and not more often than once a second).
    void catchUpInBackground();
    void stopCatchUp();

    // A block for the table's next growth (see TemplateTable::blockWanted), made with no lock held; empty when
    // none is wanted or another thread is making one. A block wanted ahead of need is made by a thread of its own
    // and handed over at a later call, so that no enrolment and no round of the listener waits for its pages
    // (which the system may have to gather first).
    TemplateTable::Block growthBlock(TemplateTable::BlockShape shape);
    void joinBlockMaker();

    TemplateTable records;
    // Set while a thread makes a growth block: one at a time, so that the table never has more than one waiting.
    std::atomic<bool> makingBlock{false};
    // The block made ahead (under blockMutex), and the thread that makes it.
    std::mutex blockMutex;
    TemplateTable::Block aheadBlock;
    std::thread blockMaker;
    std::string currentCollection;
    // Threads of the parallel top-1 scan (scanThreadsFor the settings it was built with).
    uint64_t numThreads;
    std::array<float, 4> earlyStoppingThresholds{-0.049f, 0.0249f, 0.1f, 0.2f};
    // Held shared by an enrolment or removal across its store write and its
    // memory change, exclusively by connect, load and delete, so that a
    // record never lands in another collection than the one it was stored in.
    SharedMutex collectionMutex;
    std::atomic<bool> reloadRequested{false};
    // Set while a load builds the records that will replace those held: the listener's changes wait for it.
    std::atomic<bool> beingReplaced{false};
    // Set by a failed load: the collection loaded before is gone, and enrolments and searches are refused
    // until a load succeeds.
    std::atomic<bool> loadFailed{false};
    // Under `mutex`: the string of the last successful connect, whether the
    // store lost its connection for good, and the collection to read again.
    std::string connectionString;
    bool connectionLost = false;
    std::string lostCollection;
    std::atomic<bool> recoveryNeeded{false};
    // Set once a load succeeded, cleared when the collection is forgotten.
    std::atomic<bool> collectionHeld{false};
    std::mutex catchUpMutex;
    std::thread catchUpThread;
    std::atomic<bool> catchUpRunning{false};
    std::chrono::steady_clock::time_point nextCatchUp;  // under catchUpMutex
    bool catchUpStopped = false;                        // under catchUpMutex: the matcher is going
};

}  // namespace Qelvaris
