/*
 * Builds the collection store and holds the matcher's shared state: the SDK whose collection is
 * loaded, a writer-preferring reader-writer lock, 1:1 similarity, and faceprint checks against the
 * cached collection metadata. connectFor, loadFor and releaseCaller run under targetMutex and keep
 * in loadedBy the caller whose load last succeeded, so that another caller cannot move the store
 * to a different database beneath it. checkTemplateHomogeneity reads the cache under the shared
 * lock and takes the exclusive lock only while the collection has no metadata; the first faceprint
 * then sets it through updateCollectionMetadata, which writes to the store before caching.
 */
#include "matcher/matcher.h"
#include "database/forkGate.h"

#include <stdexcept>

#include "database/memory_only.h"
#include "database/postgresDbManager.h"
#include "database/sqliteDbManager.h"
#include "matcher/kernels.h"

namespace Qelvaris {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

Matcher::Matcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                 std::shared_ptr<spdlog::logger> logger)
    : options(options), internalConfig(internalConfig), logger(std::move(logger)) {
    // Uses this->options and this->logger because the parameters hide the members and the logger
    // parameter has already been moved from.
    switch (this->options.dbms) {
        case DatabaseManagementSystem::SQLITE:
            dbManager = std::make_unique<SqliteDbManager>(this->logger, this->options);
            break;
        case DatabaseManagementSystem::POSTGRESQL:
            dbManager = std::make_unique<PostgresDbManager>(this->logger, this->options, this->internalConfig);
            // Only the PostgreSQL store is handed this matcher.
            dbManager->registerMatcher(this);
            break;
        case DatabaseManagementSystem::NONE:
            dbManager = std::make_unique<MemoryOnly>(this->logger, this->options);
            break;
        default:
            throw std::invalid_argument("Unsupported database management system");
    }
}

Matcher::~Matcher() = default;

// A later failure replaces one that has not yet been rethrown, so only the last one is kept.
void Matcher::listenerFailed(std::exception_ptr error) { pendingException.set(std::move(error)); }

ErrorCode Matcher::connectFor(uint64_t caller, const std::string& connectionString) {
    const ForkGate::Pass pass;  // before the lock: the call itself takes one
    std::lock_guard<std::mutex> lock(targetMutex);
    // The same database however spelled (another path to the same file, another parameter list for the same
    // server and database) proceeds; only another database is refused.
    if (loadedBy != 0 && loadedBy != caller && dbManager->isCollectionInitialized() &&
        !dbManager->reachesConnectedDatabase(connectionString)) {
        // The strings are not repeated: a connection string may hold a password.
        const std::string message =
            "Error: another SDK of this process has a collection loaded from the current database; connecting to "
            "another database would send that SDK's enrolments and searches there. The SDKs of a process share "
            "one collection store: connect this SDK once the other one has ended, or use the same database";
        // The refusal leaves loadedBy and the current connection as they were.
        logger->error("{}", message);
        throw std::runtime_error(message);
    }
    // Every connection that goes ahead clears the holder, the caller's own included, so no SDK
    // counts as holding a collection until its next successful loadFor.
    loadedBy = 0;
    return createDatabaseConnection(connectionString);
}

ErrorCode Matcher::loadFor(uint64_t caller, const std::function<ErrorCode()>& load) {
    const ForkGate::Pass pass;
    std::lock_guard<std::mutex> lock(targetMutex);
    // Cleared first so that a failed load, which leaves no collection loaded, also leaves no
    // holder; running under targetMutex keeps connectFor from switching databases during the load.
    loadedBy = 0;
    const ErrorCode code = load();
    if (code == ErrorCode::NO_ERROR) loadedBy = caller;
    return code;
}

void Matcher::releaseCaller(uint64_t caller) {
    const ForkGate::Pass pass;
    std::lock_guard<std::mutex> lock(targetMutex);
    // A caller that is not the recorded holder leaves the holder alone.
    if (loadedBy == caller) loadedBy = 0;
}

std::string Matcher::storeSettingsMismatch(const ConfigurationOptions& other) const {
    const EncryptDatabase& own = options.encrypt_database;
    const EncryptDatabase& theirs = other.encrypt_database;
    const char* differs = nullptr;
    // Checked in order, and the first difference names the message; the key is compared only when
    // encryption is on, and by then both sides have it on.
    if (other.dbms != options.dbms)
        differs = "store kind";
    else if (theirs.enable_encryption != own.enable_encryption)
        differs = "encryption setting";
    else if (own.enable_encryption && theirs.key != own.key)
        differs = "encryption key";
    if (!differs) return {};
    return std::string("Error: this SDK's collection ") + differs +
           " differs from the one the process's collections were opened with; all SDKs of a process must use "
           "the same collection store settings";
}

void Matcher::SharedMutex::lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++writersWaiting_;
    // Being counted in writersWaiting_ holds back new readers while this writer waits; when
    // several writers wake, the first to retake state_ sets writer_ and the others wait again.
    changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
}

bool Matcher::SharedMutex::try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    // Ignores writersWaiting_, so it can take the lock ahead of writers already waiting.
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

void Matcher::SharedMutex::unlock() {
    {
        std::lock_guard<std::mutex> guard(state_);
        writer_ = false;
    }
    // Readers and writers wait on one condition variable with different predicates, so all are
    // woken; notifying after releasing state_ lets them take it at once.
    changed_.notify_all();
}

void Matcher::SharedMutex::lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    // New readers wait while any writer holds the lock or waits for it.
    changed_.wait(guard, [this] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
}

bool Matcher::SharedMutex::try_lock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || writersWaiting_ != 0) return false;
    ++readers_;
    return true;
}

void Matcher::SharedMutex::unlock_shared() {
    bool last;
    {
        std::lock_guard<std::mutex> guard(state_);
        last = --readers_ == 0;
    }
    // Only the departure of the last reader can satisfy a writer's predicate, and readers never
    // wait on readers_, so the others do not notify.
    if (last) changed_.notify_all();
}

ErrorCode Matcher::getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                 bool quantized) {
    if (a.size() != b.size()) return ErrorCode::FAILED;
    return quantized ? getSimilarityQuantized(a, b, similarity) : getSimilarity(a, b, similarity);
}

ErrorCode Matcher::getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity) {
    // Reads a.size() slots of b; the size check lives only in the four-argument overload. Empty
    // vectors give 0.
    similarity = Kernels::score(Kernels::Kind::Float, a.data(), b.data(), a.size());
    return ErrorCode::NO_ERROR;
}

ErrorCode Matcher::getSimilarityQuantized(const std::vector<float>& a, const std::vector<float>& b, float& similarity) {
    // a.size() float slots are read as 2·a.size() int16 values: 128 slots give 256 products.
    similarity = Kernels::score(Kernels::Kind::Int16, a.data(), b.data(), a.size());
    return ErrorCode::NO_ERROR;
}

std::string Matcher::homogeneityMismatch(const Faceprint& faceprint) const {
    const bool encryption = options.encrypt_database.enable_encryption;
    const DbManager::CollectionMetadataInternal& cached = collectionMetadata;
    // All four must match; encryption compares this matcher's setting with the one recorded for
    // the collection.
    if (faceprint.feature_vector.size() == cached.templateSize &&
        faceprint.model_options.fr_vector_compression == cached.modelOptions.fr_vector_compression &&
        faceprint.model_name == cached.modelName && encryption == cached.encrypted)
        return {};
    return "[Error] Faceprint metadata does not match metadata in collection\n[Got]      Size: " +
           std::to_string(faceprint.feature_vector.size()) + ", Model Name: " + faceprint.model_name +
           ", Model Options: " + DbManager::stringifyModelOptions(faceprint.model_options) +
           ", Database encryption: " + boolText(encryption) +
           "\n[Expected] Size: " + std::to_string(cached.templateSize) + ", Model Name: " + cached.modelName +
           ", Model Options: " + DbManager::stringifyModelOptions(cached.modelOptions) +
           ", Database encryption: " + boolText(cached.encrypted);
}

bool Matcher::checkTemplateHomogeneity(const Faceprint& faceprint) {
    std::string mismatch;
    {
        std::shared_lock<SharedMutex> lock(mutex);
        // templateSize 0 marks a collection that has no metadata yet.
        if (collectionMetadata.templateSize != 0) {
            mismatch = homogeneityMismatch(faceprint);
            // A mismatch found here is thrown after the shared lock is released, without taking
            // the exclusive lock.
            if (mismatch.empty()) return true;
        }
    }
    if (mismatch.empty()) {
        // This lock cannot be upgraded, so the exclusive lock is taken anew and the state is
        // checked again.
        std::unique_lock<SharedMutex> lock(mutex);
        if (collectionMetadata.templateSize == 0) {
            // The first faceprint of the collection fixes its metadata.
            if (faceprint.feature_vector.empty()) throw std::runtime_error("Error: faceprint feature vector is empty");
            DbManager::CollectionMetadataInternal metadata;
            metadata.templateSize = faceprint.feature_vector.size();
            metadata.modelName = faceprint.model_name;
            metadata.modelOptions = faceprint.model_options;
            metadata.encrypted = options.encrypt_database.enable_encryption;
            // False when the store write failed; nothing is cached then, so the next faceprint
            // tries again.
            return updateCollectionMetadata(metadata);
        }
        // Another thread fixed the metadata meanwhile.
        mismatch = homogeneityMismatch(faceprint);
        if (mismatch.empty()) return true;
    }
    throw MetadataMismatch(mismatch);
}

bool Matcher::writeCollectionMetadata(const DbManager::CollectionMetadataInternal& metadata) {
    return dbManager->writeCollectionMetadata(metadata);
}

bool Matcher::updateCollectionMetadata(DbManager::CollectionMetadataInternal& metadata) {
    // Write first, cache second, so the cache never holds metadata that the store lacks.
    if (!writeCollectionMetadata(metadata)) {
        logger->error("Unable to store the collection metadata");
        return false;
    }
    // Moves out of the caller's argument, leaving it in an unspecified state.
    collectionMetadata = std::move(metadata);
    return true;
}

}  // namespace Qelvaris
