#include "matcher/cppmatcher.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "matcher/matcherFactory.h"
#include "modules/recognition_models.h"
#include "nn/parallel.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

// Below this many float slots in the collection a top-1 scan stays on the
// calling thread: starting a team would cost more than the scan.
constexpr std::size_t PARALLEL_SCAN_MIN_SLOTS = 1 << 20;
// What a part of a scan past that size tells the worker pool it costs: enough to wake a sleeping worker for it
// (the pool's estimates are of values touched; a part streams a few MiB of templates).
constexpr std::size_t SCAN_PART_WORK = std::size_t(4) << 20;
constexpr auto LISTENER_LOCK_POLL = std::chrono::milliseconds(20);
// A load logs this many skipped records one by one, then only their number.
constexpr std::size_t MAX_ROW_LOG_LINES = 10;

const char* const NOT_CONNECTED_CREATE =
    "Database has not been initialized. Be sure to call createDatabaseConnection before creating a collection.";
const char* const NOT_CONNECTED_LOAD =
    "Database has not been initialized. Be sure to call createDatabaseConnection before calling loadCollection.";
const char* const NOT_CONNECTED_DELETE =
    "Database has not been initialized. Be sure to call createDatabaseConnection before calling deleteCollection.";
const char* const NOT_LOADED_ENROLL =
    "Error: createLoadCollection must be called before enrolling identity into collection";
const char* const NOT_LOADED_REMOVE =
    "Error: createLoadCollection must be called before removing faceprint from collection";
const char* const NOT_LOADED_IDENTIFY =
    "Error: createLoadCollection must be called before running identification function";

[[noreturn]] void logAndThrow(spdlog::logger& logger, const char* message) {
    logger.error("{}", message);
    throw std::runtime_error(message);
}

std::string wrongKeyError(const char* what, const std::string& collectionName) {
    return std::string("Error: no ") + what + " of encrypted collection \"" + collectionName +
           "\" can be read with this key; the database key is likely wrong";
}

void warnAboveOne(spdlog::logger& logger, float threshold) {
    if (threshold > 1.0f)
        logger.warn(
            "Identification threshold has been set to more than 1 which means there will never be a match. See "
            "the documentation on choosing a threshold for how to pick one for your use case.");
}

// Takes a load's records straight into a table, with the matcher's own checks of a record: only rows that can be
// faceprints of the collection's model are searched (a forged or damaged row would match strangers), and every
// template has the collection's size, so that no kernel reads past a vector.
class TableSink : public DbManager::RecordSink {
  public:
    TableSink(TemplateTable& table, const DbManager::CollectionMetadataInternal& metadata, spdlog::logger& logger,
              const std::string& collection, std::atomic<bool>& reloadRequested)
        : table(table), metadata(metadata), logger(logger), collection(collection), reloadRequested(reloadRequested) {}

    // By now the store has stopped its listener and placed it at the table as it stands: whatever the listener
    // asked to have read again before then, this load reads. (A listener that asked again while the matcher was
    // already on its way here would otherwise have the collection read twice.)
    void expect(std::size_t) override { reloadRequested = false; }

    void take(const DbManager::Record& record) override {
        const std::vector<float>& vector = record.featureVector;
        const uint64_t templateSize = metadata.templateSize;
        std::string problem =
            !Util::isValidUtf8(record.identity)
                ? "its identity is not UTF-8 text"
                : Util::featureVectorProblem(vector, metadata.modelName, metadata.modelOptions.fr_vector_compression);
        if (problem.empty() && templateSize != 0 && vector.size() != templateSize)
            problem = "it holds " + std::to_string(vector.size()) + " values where " + std::to_string(templateSize) +
                      " are expected";
        if (problem.empty()) {
            if (!table.append(vector, record.identity, record.uuid))
                problem = "it holds " + std::to_string(vector.size()) + " values where the loaded templates hold " +
                          std::to_string(table.slots());
        }
        if (problem.empty()) return;
        refused.insert(record.uuid);
        if (++skipped_ <= MAX_ROW_LOG_LINES)
            logger.error("Skipping record {} of collection \"{}\": {}", record.uuid, collection, problem);
    }
    // The table finds its records by UUID; only the few refused UUIDs are kept apart.
    bool holds(const std::string& uuid) const override { return table.holds(uuid) || refused.count(uuid) > 0; }
    void remember(const std::string&) override {}

    // Before a store's retry reads the collection again.
    void restart() {
        table.clear();
        refused.clear();
        skipped_ = 0;
    }
    void finish() {
        if (skipped_ > MAX_ROW_LOG_LINES)
            logger.error("Skipped {} records of collection \"{}\" in all", skipped_, collection);
    }
    std::size_t skipped() const { return skipped_; }

  private:
    TemplateTable& table;
    const DbManager::CollectionMetadataInternal& metadata;
    spdlog::logger& logger;
    const std::string& collection;
    std::atomic<bool>& reloadRequested;
    std::size_t skipped_ = 0;
    std::unordered_set<std::string> refused;
};

// What a collection's metadata is before its store is read: a store that keeps none (memory only) leaves the
// collection unfixed. Whether collections are encrypted is the matcher's setting, not the collection's.
void clearMetadata(DbManager::CollectionMetadataInternal& metadata) {
    const bool encrypted = metadata.encrypted;
    metadata = DbManager::CollectionMetadataInternal();
    metadata.encrypted = encrypted;
}

// Merges one part's best pair of the top-1 scan into the shared one: only a
// strictly greater score replaces it.
void reduce_custom(Kernels::Best& target, const Kernels::Best& source) {
    if (source.score > target.score) target = source;
}

}  // namespace

CppMatcher* CppMatcher::getInstance(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                                    std::shared_ptr<spdlog::logger> logger) {
    const ForkGate::Pass pass;  // a child never starts while another thread builds the matcher
    static const std::unique_ptr<CppMatcher> cppMatcher =
        MatcherFactory::makeMatcher(options, internalConfig, std::move(logger));
    return cppMatcher.get();
}

uint64_t CppMatcher::scanThreadsFor(const InternalConfig& internalConfig) {
    const uint64_t threads = internalConfig.numThreads > 0 ? internalConfig.numThreads : InternalConfig().numThreads;
    return std::min(threads, MAX_SCAN_THREADS);
}

namespace {

// The matchers of the process, for what a forked child must do to them. Their handler comes after the stores'
// (a later stage), so that a child's matcher finds its store already done with the parent's connection and its
// locks.
using LiveMatchers = ForkRegistry<CppMatcher, 1>;

}  // namespace

CppMatcher::CppMatcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                       std::shared_ptr<spdlog::logger> logger)
    : Matcher(options, internalConfig, std::move(logger)), numThreads(scanThreadsFor(internalConfig)) {
    LiveMatchers::add(this);
    // The store's listener reaches the matcher through these alone (see ListenerCalls).
    ListenerCalls calls;
    calls.applyChanges = [](CollectionMatcher& self, CollectionChanges& changes, const StopRequested& stop) {
        return static_cast<CppMatcher&>(self).CppMatcher::applyChangesTakingLock(changes, stop);
    };
    calls.uuidsHeld = [](CollectionMatcher& self, std::vector<std::string>& uuids, const StopRequested& stop) {
        return static_cast<CppMatcher&>(self).CppMatcher::uuidsHeld(uuids, stop);
    };
    calls.recordsHeld = [](CollectionMatcher& self, std::size_t& count, const StopRequested& stop) {
        return static_cast<CppMatcher&>(self).CppMatcher::recordsHeld(count, stop);
    };
    calls.requestReload = [](CollectionMatcher& self) { static_cast<CppMatcher&>(self).CppMatcher::requestReload(); };
    calls.listenerFailed = [](CollectionMatcher& self, std::exception_ptr error) {
        static_cast<CppMatcher&>(self).Matcher::listenerFailed(std::move(error));
    };
    setListenerCalls(calls);
}

// The catch-up thread and then the store go first: both write to `records`; then the thread that may still make a
// block ahead.
CppMatcher::~CppMatcher() {
    LiveMatchers::remove(this);
    stopCatchUp();
    dbManager.reset();
    joinBlockMaker();
}

// The fork came between collection calls (see ForkGate): no lock of the matcher is held. What the child inherits
// of the parent's own threads is their thread objects, which name threads the child does not have (neither joined
// nor destroyed, which would end the process), and the flags that say they run. A store that abandoned the
// parent's connection leaves the child as an outage that outlasted the retries leaves it: the next call connects
// again and takes the collection up, a search has that done in the background meanwhile, from the records held.
void CppMatcher::abandonAfterFork() {
    new (&catchUpMutex) std::mutex;
    new (&catchUpThread) std::thread;
    catchUpRunning = false;
    nextCatchUp = {};
    new (&blockMutex) std::mutex;
    new (&blockMaker) std::thread;
    makingBlock = false;
    if (connectionString.empty() || dbManager->isInitialized()) return;
    connectionLost = true;
    if (!currentCollection.empty()) lostCollection = currentCollection;
    recoveryNeeded = true;
}

// ---- collections ---------------------------------------------------------------

void CppMatcher::forgetCollection() {
    collectionHeld = false;
    records.clear();
    currentCollection.clear();
    lostCollection.clear();
    recoveryNeeded = connectionLost;
}

ErrorCode CppMatcher::createDatabaseConnection(const std::string& connectionString) {
    const ForkGate::Pass pass;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    std::unique_lock<SharedMutex> lock(mutex);
    forgetCollection();
    clearMetadata(collectionMetadata);
    this->connectionString.clear();
    connectionLost = false;
    recoveryNeeded = false;
    if (!dbManager->createConnection(connectionString)) return ErrorCode::DATABASE_CONNECTION_ERROR;
    this->connectionString = connectionString;
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::createCollection(const std::string& collectionName) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    if (!dbManager->isInitialized()) logAndThrow(*logger, NOT_CONNECTED_CREATE);
    // The store resets the metadata record it is given for a new collection;
    // the loaded collection's cached metadata must stay as it is.
    DbManager::CollectionMetadataInternal scratch;
    return tryRunDbFunc([&] {
        return dbManager->createCollection(scratch, collectionName) ? ErrorCode::NO_ERROR
                                                                    : ErrorCode::COLLECTION_CREATION_ERROR;
    });
}

ErrorCode CppMatcher::loadCollection(const std::string& collectionName) {
    const ForkGate::Pass pass;
    recoverLostConnection(false);  // the load replaces the lost collection
    if (!dbManager->isInitialized()) logAndThrow(*logger, NOT_CONNECTED_LOAD);
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    try {
        return loadCollectionBeside(collectionName);
    } catch (...) {
        // A failed load leaves no collection loaded, never the one loaded before.
        std::unique_lock<SharedMutex> lock(mutex);
        forgetCollection();
        clearMetadata(collectionMetadata);
        loadFailed = true;
        throw;
    }
}

void CppMatcher::unloadCollection() {
    const ForkGate::Pass pass;
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    std::unique_lock<SharedMutex> lock(mutex);
    forgetCollection();
    loadFailed = true;
}

ErrorCode CppMatcher::readCollection(const std::string& collectionName, LoadedCollection& loaded, bool writerLockHeld) {
    TableSink sink(loaded.records, loaded.metadata, *logger, collectionName, reloadRequested);
    const ErrorCode code = tryRunDbFunc(
        [&] {
            sink.restart();
            return dbManager->loadCollection(sink, loaded.metadata, collectionName) ? ErrorCode::NO_ERROR
                                                                                    : ErrorCode::NO_COLLECTION_FOUND;
        },
        writerLockHeld, true);
    if (code != ErrorCode::NO_ERROR) return code;
    sink.finish();
    // Rows deciphered with the wrong key read as noise: none of them passes.
    if (sink.skipped() > 0 && loaded.records.empty() && loaded.metadata.encrypted)
        logAndThrow(*logger, wrongKeyError("record", collectionName).c_str());
    return ErrorCode::NO_ERROR;
}

void CppMatcher::installCollection(const std::string& collectionName, LoadedCollection& loaded, ErrorCode code) {
    if (code != ErrorCode::NO_ERROR) {
        forgetCollection();
        clearMetadata(collectionMetadata);
        loadFailed = true;
        return;
    }
    std::swap(records, loaded.records);
    collectionMetadata = loaded.metadata;
    currentCollection = collectionName;
    lostCollection.clear();
    recoveryNeeded = connectionLost;
    loadFailed = false;
    collectionHeld = true;
}

CppMatcher::LoadedCollection CppMatcher::emptyCollection() const {
    LoadedCollection loaded;
    loaded.metadata = collectionMetadata;
    clearMetadata(loaded.metadata);
    return loaded;
}

ErrorCode CppMatcher::loadCollectionLocked(const std::string& collectionName) {
    LoadedCollection loaded = emptyCollection();
    forgetCollection();
    const ErrorCode code = readCollection(collectionName, loaded, true);
    installCollection(collectionName, loaded, code);
    return code;
}

ErrorCode CppMatcher::loadCollectionBeside(const std::string& collectionName) {
    LoadedCollection loaded;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        loaded = emptyCollection();
    }
    // The listener's changes wait for the swap: one it applied to the records held now would be lost with them.
    beingReplaced = true;
    ErrorCode code = ErrorCode::FAILED;
    try {
        code = readCollection(collectionName, loaded, false);
    } catch (...) {
        beingReplaced = false;
        throw;
    }
    {
        std::unique_lock<SharedMutex> lock(mutex);
        installCollection(collectionName, loaded, code);
        beingReplaced = false;
    }
    // The records held before go outside the lock, and the allocator hands their pages back: memory returns to
    // the size of one collection.
    loaded.records.clear();
    malloc_trim(0);
    return code;
}

ErrorCode CppMatcher::deleteCollection(const std::string& collectionName) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    if (!dbManager->isInitialized()) logAndThrow(*logger, NOT_CONNECTED_DELETE);
    std::unique_lock<SharedMutex> collectionLock(collectionMutex);
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->deleteCollection(collectionName) ? ErrorCode::NO_ERROR : ErrorCode::COLLECTION_DELETION_ERROR;
    });
    if (code == ErrorCode::NO_ERROR) {
        std::unique_lock<SharedMutex> lock(mutex);
        // As the store compares names: deleting "staff" in SQLite drops the table of a loaded "Staff".
        if (dbManager->sameCollectionName(collectionName, currentCollection)) forgetCollection();
    }
    return code;
}

ErrorCode CppMatcher::getCollectionNames(std::vector<std::string>& names) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    return tryRunDbFunc([&] { return dbManager->getCollectionNames(names) ? ErrorCode::NO_ERROR : ErrorCode::FAILED; });
}

// ---- enrolment and removal -------------------------------------------------------

void CppMatcher::requireLoadedCollection(const char* message) {
    if (loadFailed || !dbManager->isCollectionInitialized()) logAndThrow(*logger, message);
}

void CppMatcher::requireSearchableCollection(const char* message) {
    if (loadFailed) logAndThrow(*logger, message);
    // The store forgets its collection when a reconnection fails; the records stay searchable meanwhile.
    if (!collectionHeld && !dbManager->isCollectionInitialized()) logAndThrow(*logger, message);
}

bool CppMatcher::holdsUuid(const std::string& uuid) const { return records.holds(uuid); }

bool CppMatcher::acceptFaceprint(const Faceprint& faceprint, const char* operation) {
    const std::string problem = Util::faceprintProblem(faceprint);
    if (problem.empty()) return true;
    logger->error("Cannot {}: {}", operation, problem);
    return false;
}

ErrorCode CppMatcher::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    requireLoadedCollection(NOT_LOADED_ENROLL);
    pendingException.rethrowIfSet();
    reloadIfRequested();
    if (!Util::isValidUtf8(identity)) {
        logger->error("Cannot enrol the faceprint: the identity is not UTF-8 text");
        throw std::invalid_argument("The identity is not valid UTF-8 text");
    }
    if (!acceptFaceprint(faceprint, "enrol the faceprint")) return ErrorCode::ENROLLMENT_ERROR;
    // Held until the record is in memory: no load, connect or delete can come
    // between the store write and the append.
    std::shared_lock<SharedMutex> collectionLock(collectionMutex);
    if (!checkTemplateHomogeneity(faceprint)) return ErrorCode::ENROLLMENT_ERROR;
    TemplateTable::BlockShape wanted;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        requireProbeFits(faceprint);  // also against templates loaded without metadata
        wanted = records.blockWanted(faceprint.feature_vector.size());
    }
    // Declared before the writer lock, so that a block the table did not take is freed after it.
    TemplateTable::Block block = growthBlock(wanted);
    // Every attempt after the first retries the write under the UUID of the first.
    uuid.clear();
    const ErrorCode code = tryRunDbFunc([&, copy = faceprint, identityCopy = identity] {
        return dbManager->enrollIdentity(copy, identityCopy, uuid) ? ErrorCode::NO_ERROR : ErrorCode::ENROLLMENT_ERROR;
    });
    if (code != ErrorCode::NO_ERROR) return code;
    std::unique_lock<SharedMutex> lock(mutex);
    // The listener may have read the committed row already (it reads every new row of the table), as may the
    // reload that came with a reconnection when an earlier attempt went through unseen.
    records.adopt(block);
    if (holdsUuid(uuid)) return ErrorCode::NO_ERROR;
    if (!records.append(faceprint.feature_vector, identity, uuid))
        throw std::runtime_error("Error: enrolled template does not fit the templates held in memory");
    return ErrorCode::NO_ERROR;
}

TemplateTable::Block CppMatcher::growthBlock(TemplateTable::BlockShape shape) {
    if (shape.rows == 0) return {};
    {
        std::lock_guard<std::mutex> guard(blockMutex);
        if (aheadBlock && aheadBlock.shape.rows == shape.rows && aheadBlock.shape.stride == shape.stride)
            return std::move(aheadBlock);
    }
    if (makingBlock.exchange(true)) return {};
    if (shape.ahead) {
        std::lock_guard<std::mutex> guard(blockMutex);
        if (blockMaker.joinable()) blockMaker.join();  // the last one has finished: it cleared makingBlock
        try {
            blockMaker = std::thread([this, shape] {
                // Its pages are gathered within a pass of its own: a fork waits for the block, never for a
                // thread that the child would still wait for.
                const ForkGate::Pass pass(ForkGate::Holder::Sdk);
                TemplateTable::Block made;
                try {
                    made = TemplateTable::makeBlock(shape, true);
                } catch (const std::exception& error) {
                    logger->debug("No block could be made ahead: {}", error.what());
                }
                std::lock_guard<std::mutex> done(blockMutex);
                aheadBlock = std::move(made);
                makingBlock = false;
            });
        } catch (...) {
            makingBlock = false;  // no thread: a later call makes the block
            throw;
        }
        return {};
    }
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{makingBlock};
    return TemplateTable::makeBlock(shape, true);
}

void CppMatcher::joinBlockMaker() {
    std::thread maker;
    {
        std::lock_guard<std::mutex> guard(blockMutex);
        maker = std::move(blockMaker);
    }
    if (maker.joinable()) maker.join();  // it takes blockMutex as it ends
}

ErrorCode CppMatcher::removeStoredAndHeld(bool byUuid, const std::string& key, uint32_t& numStored,
                                          uint32_t& numRemoved) {
    numStored = numRemoved = 0;
    recoverLostConnection();
    requireLoadedCollection(NOT_LOADED_REMOVE);
    pendingException.rethrowIfSet();
    reloadIfRequested();
    // The store removes the stored rows, whoever enrolled them, and counts them; memory then loses the records
    // it holds of them.
    std::shared_lock<SharedMutex> collectionLock(collectionMutex);
    // What an attempt deleted before its commit went unanswered: a retry tells from the table whether it went.
    std::vector<std::string> unsettled;
    const ErrorCode code = tryRunDbFunc([&, keyCopy = key] {
        const bool removed = byUuid ? dbManager->removeByUUID(keyCopy, numStored, unsettled)
                                    : dbManager->removeByIdentity(keyCopy, numStored, unsettled);
        return removed ? ErrorCode::NO_ERROR : ErrorCode::FAILED;
    });
    if (code != ErrorCode::NO_ERROR) return code;
    std::unique_lock<SharedMutex> lock(mutex);
    // A UUID is held at most once and found without a scan.
    if (byUuid) {
        numRemoved = records.eraseUuid(key) ? 1 : 0;
        return ErrorCode::NO_ERROR;
    }
    std::vector<std::size_t> rows = records.rowsOf(key);
    if (options.dbms != DatabaseManagementSystem::NONE) {
        // Memory loses exactly the rows the table lost: a row of the identity that the store kept (one enrolled
        // while the removal read the table, say) stays searchable as it stays stored.
        const std::unordered_set<std::string> removed(unsettled.begin(), unsettled.end());
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](std::size_t row) { return !removed.count(records.uuid(row)); }),
                   rows.end());
    }
    numRemoved = static_cast<uint32_t>(records.eraseRows(std::move(rows)));
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::removeByUUID(const std::string& uuid) {
    const ForkGate::Pass pass;
    uint32_t numStored = 0, numRemoved = 0;
    const ErrorCode code = removeStoredAndHeld(true, uuid, numStored, numRemoved);
    if (code != ErrorCode::NO_ERROR) return code;
    // A row this call removed counts even when this process's follower dropped its record first.
    if (numRemoved > 0 || numStored > 0) return ErrorCode::NO_ERROR;
    logger->warn("Unable to remove Faceprint by UUID, no Faceprint found for UUID: {}", uuid);
    return ErrorCode::NO_RECORD_FOUND;
}

ErrorCode CppMatcher::removeByIdentity(const std::string& identity, uint32_t& numRemoved) {
    const ForkGate::Pass pass;
    uint32_t numStored = 0;
    const ErrorCode code = removeStoredAndHeld(false, identity, numStored, numRemoved);
    if (code != ErrorCode::NO_ERROR) return code;
    if (options.dbms != DatabaseManagementSystem::NONE) numRemoved = numStored;
    if (numRemoved > 0) return ErrorCode::NO_ERROR;
    logger->warn("Unable to remove Faceprint by identity, no Faceprint found for identity: {}", identity);
    return ErrorCode::NO_RECORD_FOUND;
}

// ---- changes from other processes ---------------------------------------------------

bool CppMatcher::lockForListener(const StopRequested& stopRequested) {
    for (;;) {
        // While a load builds the records that replace these, a change waits to be made to the new ones. The flag
        // is asked without the lock first: a writer waiting for the lock would hold up searches.
        if (beingReplaced) {
            if (stopRequested && stopRequested()) return false;
            std::this_thread::sleep_for(LISTENER_LOCK_POLL);
            continue;
        }
        if (!stopRequested) {
            mutex.lock();
        } else {
            while (!mutex.try_lock_for(LISTENER_LOCK_POLL))
                if (stopRequested()) return false;
        }
        if (!beingReplaced) return true;
        mutex.unlock();  // a load began meanwhile
    }
}

bool CppMatcher::lockSharedForListener(const StopRequested& stopRequested) {
    if (!stopRequested) {
        mutex.lock_shared();
        return true;
    }
    while (!mutex.try_lock_shared()) {
        if (stopRequested()) return false;
        std::this_thread::sleep_for(LISTENER_LOCK_POLL);
    }
    return true;
}

bool CppMatcher::appendFromListener(const std::vector<float>& featureVector, const std::string& identity,
                                    const std::string& uuid) {
    // A row held already: a load read it, or it was read again after a reconnection.
    if (holdsUuid(uuid)) return false;
    const uint64_t templateSize = collectionMetadata.templateSize;
    if ((templateSize != 0 && featureVector.size() != templateSize) || !records.append(featureVector, identity, uuid)) {
        logger->error("Ignoring an enrolment of {} values from another process: the collection holds {}",
                      featureVector.size(), templateSize ? templateSize : records.slots());
        return false;
    }
    return true;
}

bool CppMatcher::applyChangesTakingLock(CollectionChanges& changes, const StopRequested& stopRequested) {
    const ForkGate::Pass pass(ForkGate::Holder::Sdk);
    if (changes.empty()) return true;
    std::vector<std::string> gone = std::move(changes.removedUuids);
    if (!changes.removedIdentities.empty()) {
        // Only notices in the older form remove by identity. Their records are looked for while searches go on;
        // the rows this round adds count too, as they were read before the removal was confirmed.
        std::unordered_map<std::string, const std::unordered_set<std::string>*> stored;
        for (const CollectionChanges::IdentityRemoval& removal : changes.removedIdentities)
            stored.emplace(removal.identity, &removal.stored);
        const auto taken = [&](const std::string& identity, const std::string& uuid) {
            const auto removal = stored.find(identity);
            return removal != stored.end() && !removal->second->count(uuid);
        };
        if (!lockSharedForListener(stopRequested)) return false;
        {
            std::shared_lock<SharedMutex> lock(mutex, std::adopt_lock);
            for (const CollectionChanges::IdentityRemoval& removal : changes.removedIdentities)
                for (std::size_t i : records.rowsOf(removal.identity))
                    if (taken(removal.identity, records.uuid(i))) gone.push_back(records.uuid(i));
        }
        for (const CollectionChanges::Added& added : changes.added)
            if (taken(added.identity, added.uuid)) gone.push_back(added.uuid);
    }
    TemplateTable::Block block;
    if (!changes.added.empty()) {
        if (!lockSharedForListener(stopRequested)) return false;
        TemplateTable::BlockShape wanted;
        {
            std::shared_lock<SharedMutex> lock(mutex, std::adopt_lock);
            wanted = records.blockWanted(changes.added.front().featureVector.size(), changes.added.size());
        }
        block = growthBlock(wanted);
    }
    if (!lockForListener(stopRequested)) return false;
    std::unique_lock<SharedMutex> lock(mutex, std::adopt_lock);
    records.adopt(block);
    for (const CollectionChanges::Added& added : changes.added)
        appendFromListener(added.featureVector, added.identity, added.uuid);
    for (const std::string& uuid : gone) records.eraseUuid(uuid);
    return true;
}

bool CppMatcher::uuidsHeld(std::vector<std::string>& uuids, const StopRequested& stopRequested) {
    const ForkGate::Pass pass(ForkGate::Holder::Sdk);
    uuids.clear();
    if (!lockSharedForListener(stopRequested)) return false;
    std::shared_lock<SharedMutex> lock(mutex, std::adopt_lock);
    uuids.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) uuids.push_back(records.uuid(i));
    return true;
}

bool CppMatcher::recordsHeld(std::size_t& count, const StopRequested& stopRequested) {
    const ForkGate::Pass pass(ForkGate::Holder::Sdk);
    // The records held are about to be replaced by those read again: no count to compare.
    if (beingReplaced || !lockSharedForListener(stopRequested)) return false;
    std::shared_lock<SharedMutex> lock(mutex, std::adopt_lock);
    count = records.size();
    return true;
}

// ---- listings ---------------------------------------------------------------------

bool CppMatcher::listHeldIdentities(const std::string& collectionName,
                                    std::unordered_multimap<std::string, std::string>& identities) {
    // The records' texts are copied flat under the lock and the listing is built from the copy after it: at a
    // million records the listing's allocations take a second or more, which no change may wait for (nor, with a
    // change waiting for the writer lock, any search). The copy's memory is measured and written first, without
    // the lock: the first writes to fresh pages can cost more than the copy itself.
    std::size_t count = 0, bytes = 0;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        if (!dbManager->sameCollectionName(collectionName, currentCollection)) return false;
        count = records.size();
        for (std::size_t i = 0; i < count; ++i) bytes += records.identity(i).size() + records.uuidText(i).size();
    }
    std::string text;
    std::vector<std::size_t> ends;  // per record: where its identity ends in `text`, then where its UUID ends
    // Room for the changes that may come before the copy.
    text.resize(bytes + bytes / 16);
    text.clear();
    ends.resize(2 * (count + count / 16));
    ends.clear();
    {
        std::shared_lock<SharedMutex> lock(mutex);
        if (!dbManager->sameCollectionName(collectionName, currentCollection)) return false;
        for (std::size_t i = 0; i < records.size(); ++i) {
            text += records.identity(i);
            ends.push_back(text.size());
            text += records.uuidText(i);
            ends.push_back(text.size());
        }
    }
    identities.reserve(ends.size() / 2);
    for (std::size_t k = 0, begin = 0; k < ends.size(); begin = ends[k + 1], k += 2)
        identities.emplace(text.substr(begin, ends[k] - begin), text.substr(ends[k], ends[k + 1] - ends[k]));
    return true;
}

ErrorCode CppMatcher::getCollectionIdentities(const std::string& collectionName,
                                              std::unordered_multimap<std::string, std::string>& identities) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    identities.clear();
    if (listHeldIdentities(collectionName, identities)) return ErrorCode::NO_ERROR;
    if (options.dbms != DatabaseManagementSystem::NONE) {
        const ErrorCode code = tryRunDbFunc([&] {
            return dbManager->getCollectionIdentities(collectionName, identities) ? ErrorCode::NO_ERROR
                                                                                  : ErrorCode::NO_COLLECTION_FOUND;
        });
        if (code == ErrorCode::NO_ERROR) dropUnreadableIdentities(collectionName, identities);
        return code;
    }
    logger->warn("Can only get identities for current collection when using DatabaseManagementSystem::NONE");
    return ErrorCode::NO_COLLECTION_FOUND;
}

void CppMatcher::dropUnreadableIdentities(const std::string& collectionName,
                                          std::unordered_multimap<std::string, std::string>& identities) {
    const std::size_t listed = identities.size();
    std::size_t dropped = 0;
    for (auto entry = identities.begin(); entry != identities.end();) {
        if (Util::isValidUtf8(entry->first)) {
            ++entry;
            continue;
        }
        if (++dropped <= MAX_ROW_LOG_LINES)
            logger->error("Skipping record {} of collection \"{}\": its identity is not UTF-8 text", entry->second,
                          collectionName);
        entry = identities.erase(entry);
    }
    if (dropped > MAX_ROW_LOG_LINES)
        logger->error("Skipped {} records of collection \"{}\" in all", dropped, collectionName);
    if (dropped > 0 && dropped == listed && options.encrypt_database.enable_encryption)
        logAndThrow(*logger, wrongKeyError("identity", collectionName).c_str());
}

ErrorCode CppMatcher::getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) {
    const ForkGate::Pass pass;
    recoverLostConnection();
    const ErrorCode code = tryRunDbFunc([&] {
        return dbManager->getCollectionMetadata(collectionName, metadata) ? ErrorCode::NO_ERROR
                                                                          : ErrorCode::NO_COLLECTION_FOUND;
    });
    if (code != ErrorCode::NO_ERROR || options.dbms != DatabaseManagementSystem::NONE) return code;

    std::shared_lock<SharedMutex> lock(mutex);
    if (collectionMetadata.templateSize == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return ErrorCode::NO_ERROR;
    }
    std::unordered_set<std::string> distinct;
    for (std::size_t i = 0; i < records.size(); ++i) distinct.insert(records.identity(i));
    metadata.num_identities = distinct.size();
    metadata.model_name = collectionMetadata.modelName;
    metadata.collection_name = collectionName;
    metadata.model_options = collectionMetadata.modelOptions;
    metadata.feature_vector_size_bytes = static_cast<uint16_t>(collectionMetadata.templateSize);
    metadata.num_faceprints = records.size();
    return ErrorCode::NO_ERROR;
}

// ---- 1:N search -----------------------------------------------------------------------

Kernels::Kind CppMatcher::searchKind(bool mayStopEarly) const {
    if (!collectionMetadata.modelOptions.fr_vector_compression) return Kernels::Kind::Float;
    const RecognitionModel* model = findRecognitionModel(collectionMetadata.modelName);
    if (mayStopEarly && model && model->earlyStopping &&
        collectionMetadata.templateSize == Kernels::EARLY_STOPPING_SLOTS &&
        (records.empty() || records.slots() == Kernels::EARLY_STOPPING_SLOTS))
        return Kernels::Kind::Int16EarlyStopping;
    return Kernels::Kind::Int16;
}

bool CppMatcher::readyToSearch(const Faceprint& probe, float threshold, bool& found) {
    pendingException.rethrowIfSet();
    catchUpInBackground();
    warnAboveOne(*logger, threshold);
    requireSearchableCollection(NOT_LOADED_IDENTIFY);
    if (!acceptFaceprint(probe, "search for the faceprint")) {
        found = false;
        return false;
    }
    return checkTemplateHomogeneity(probe);
}

void CppMatcher::requireProbeFits(const Faceprint& probe) const {
    if (collectionMetadata.templateSize != 0) {
        const std::string mismatch = homogeneityMismatch(probe);
        if (!mismatch.empty()) throw std::runtime_error(mismatch);
    }
    if (!records.empty() && probe.feature_vector.size() != records.slots())
        throw std::runtime_error("Error: faceprint of " + std::to_string(probe.feature_vector.size()) +
                                 " values does not fit the collection's templates of " +
                                 std::to_string(records.slots()));
}

ErrorCode CppMatcher::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found, float threshold) {
    const ForkGate::Pass pass;
    if (!readyToSearch(probe, threshold, found)) return ErrorCode::FAILED;

    candidate.similarity_measure = threshold;
    Kernels::Best best{threshold, -1};
    std::shared_lock<SharedMutex> lock(mutex);
    requireProbeFits(probe);
    const std::size_t count = records.size();
    if (count > 0) {
        const Kernels::Kind kind = searchKind(true);
        // Zero-padded, cache-aligned copy: the kernels read whole rows.
        std::vector<float, Kernels::CacheAlignedAllocator<float>> padded(records.stride(), 0.f);
        std::copy(probe.feature_vector.begin(), probe.feature_vector.end(), padded.begin());
        float floors[4];
        for (int k = 0; k < 4; ++k) floors[k] = std::min(threshold, earlyStoppingThresholds[k]);

        // Contiguous parts, the first count % parts of them one record longer, scanned in place on the runtime's
        // workers; the parts' bests are merged in order, so of equal scores the first record wins.
        const std::size_t parts = count * records.slots() >= PARALLEL_SCAN_MIN_SLOTS ? numThreads : 1;
        std::vector<Kernels::Best> bests(parts, Kernels::Best{threshold, -1});
        const std::size_t q = count / parts, r = count % parts;
        ncnn::parallel_for(static_cast<int>(parts), static_cast<int>(parts), parts * SCAN_PART_WORK,
                           [&](int part, int) {
                               const auto t = static_cast<std::size_t>(part);
                               const std::size_t begin = t * q + std::min(t, r);
                               const std::size_t end = begin + q + (t < r ? 1 : 0);
                               Kernels::scanTop1(kind, padded.data(), records, begin, end, floors, bests[t]);
                           });
        for (const Kernels::Best& local : bests) reduce_custom(best, local);
    }
    if (best.index < 0) {
        found = false;
        return ErrorCode::NO_ERROR;
    }
    const auto index = static_cast<std::size_t>(best.index);
    candidate.similarity_measure = std::min(best.score, 1.0f);
    candidate.identity = records.identity(index);
    candidate.UUID = records.uuid(index);
    found = true;
    return ErrorCode::NO_ERROR;
}

ErrorCode CppMatcher::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                            uint32_t numCandidates, float threshold) {
    const ForkGate::Pass pass;
    if (!readyToSearch(probe, threshold, found)) return ErrorCode::FAILED;

    std::multiset<SearchCandidate> ranked;  // equal scores: later insertions after earlier ones
    std::map<std::string, std::pair<float, std::string>> byIdentity;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        requireProbeFits(probe);
        // The top-N search never stops early.
        const Kernels::Kind kind = searchKind(false);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const float score = Kernels::score(kind, probe.feature_vector.data(), records.row(i), records.slots());
            if (!(score >= threshold)) continue;  // also keeps NaN out
            const std::string& identity = records.identity(i);
            const auto known = byIdentity.find(identity);
            if (known != byIdentity.end()) {
                if (!(score > known->second.first)) continue;
                auto range = ranked.equal_range(SearchCandidate(known->second.first, {}, {}));
                auto entry = std::find_if(range.first, range.second,
                                          [&](const SearchCandidate& c) { return c.UUID == known->second.second; });
                if (entry == range.second)
                    throw std::runtime_error(
                        "Unable to select correct candidate identity, this could indicate a bug in the "
                        "implementation. Please report it to the SDK's support team.");
                ranked.erase(entry);
                ranked.emplace(score, identity, records.uuid(i));
                known->second = {score, records.uuid(i)};
            } else if (ranked.size() < numCandidates) {
                ranked.emplace(score, identity, records.uuid(i));
                byIdentity.emplace(identity, std::make_pair(score, records.uuid(i)));
            } else if (!ranked.empty() && score > ranked.begin()->score) {
                byIdentity.erase(ranked.begin()->identity);
                ranked.erase(ranked.begin());
                ranked.emplace(score, identity, records.uuid(i));
                byIdentity.emplace(identity, std::make_pair(score, records.uuid(i)));
            }
        }
    }
    found = !ranked.empty();
    candidates.reserve(candidates.size() + ranked.size());
    for (auto entry = ranked.rbegin(); entry != ranked.rend(); ++entry) {
        Candidate candidate;
        candidate.similarity_measure = std::min(entry->score, 1.0f);
        candidate.identity = entry->identity;
        candidate.UUID = entry->UUID;
        candidates.push_back(std::move(candidate));
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
