// The abstract 1:N matcher: owns the collection store, caches the loaded
// collection's metadata, and offers the 1:1 similarity of two templates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "database/collectionMatcher.h"
#include "database/dbManager.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

// The store reports other processes' changes to the matcher that owns it.
class Matcher : public CollectionMatcher {
  public:
    // A failure handed from the store's background listener thread to the
    // next identification, enrolment or removal on a caller thread. Exactly
    // one caller sees a given failure.
    class PendingException {
      public:
        void set(std::exception_ptr error) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = std::move(error);
        }
        // Takes the stored failure out and rethrows it; returns when none is stored.
        void rethrowIfSet() {
            std::exception_ptr error;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                std::swap(error, error_);
            }
            if (error) std::rethrow_exception(error);
        }

      private:
        std::mutex mutex_;
        std::exception_ptr error_;
    };

    // A reader-writer lock in which a waiting writer goes before the readers
    // that arrive after it, so that a steady stream of searches cannot hold
    // off an enrolment for ever (the C library's default lock lets new
    // readers in ahead of waiting writers). Not recursive.
    class SharedMutex {
      public:
        void lock();
        bool try_lock();
        void unlock();
        void lock_shared();
        bool try_lock_shared();
        void unlock_shared();
        template <typename Rep, typename Period>
        bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
            std::unique_lock<std::mutex> guard(state_);
            ++writersWaiting_;
            const bool acquired = changed_.wait_for(guard, timeout, [this] { return !writer_ && readers_ == 0; });
            --writersWaiting_;
            if (acquired)
                writer_ = true;
            else
                changed_.notify_all();  // readers held back by this writer may go on
            return acquired;
        }

      private:
        std::mutex state_;
        std::condition_variable changed_;
        std::size_t readers_ = 0;
        std::size_t writersWaiting_ = 0;
        bool writer_ = false;
    };

    // Builds the store chosen by `options.dbms`; throws std::invalid_argument
    // for an unknown value and whatever the store's constructor throws.
    Matcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
            std::shared_ptr<spdlog::logger> logger);
    ~Matcher() override;
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    virtual ErrorCode createDatabaseConnection(const std::string& connectionString) = 0;
    virtual ErrorCode createCollection(const std::string& collectionName) = 0;
    virtual ErrorCode loadCollection(const std::string& collectionName) = 0;
    // Leaves no collection loaded, as a failed load does.
    virtual void unloadCollection() = 0;
    virtual ErrorCode deleteCollection(const std::string& collectionName) = 0;
    virtual ErrorCode removeByIdentity(const std::string& identity, uint32_t& numRemoved) = 0;
    virtual ErrorCode removeByUUID(const std::string& uuid) = 0;
    virtual ErrorCode enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) = 0;
    virtual ErrorCode identifyTopCandidate(const Faceprint& faceprint, Candidate& candidate, bool& found,
                                           float threshold) = 0;
    virtual ErrorCode identifyTopCandidates(const Faceprint& faceprint, std::vector<Candidate>& candidates, bool& found,
                                            uint32_t numCandidates, float threshold) = 0;
    virtual ErrorCode getCollectionNames(std::vector<std::string>& names) = 0;
    virtual ErrorCode getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) = 0;
    virtual ErrorCode getCollectionIdentities(const std::string& collectionName,
                                              std::unordered_multimap<std::string, std::string>& identities) = 0;

    // Dot product of two templates: plain floats, or (quantized) signed
    // 16-bit values packed two per float slot, whose 32-bit integer sum is
    // scaled by 2^-30. FAILED, similarity untouched, when the lengths differ.
    static ErrorCode getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity,
                                   bool quantized);
    static ErrorCode getSimilarity(const std::vector<float>& a, const std::vector<float>& b, float& similarity);
    static ErrorCode getSimilarityQuantized(const std::vector<float>& a, const std::vector<float>& b,
                                            float& similarity);

    // Empty when `other` selects the store this matcher was built with (kind, encryption and key); otherwise
    // the refusal, which names no key.
    std::string storeSettingsMismatch(const ConfigurationOptions& other) const;

    // A faceprint that does not fit the loaded collection's metadata: a fault of that faceprint alone.
    struct MetadataMismatch : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Checks the faceprint against the loaded collection's size, model name,
    // model options and encryption and throws MetadataMismatch on a
    // mismatch. The first faceprint of a collection without metadata fixes
    // the metadata and stores it; returns false when that store write failed
    // (nothing is cached then).
    bool checkTemplateHomogeneity(const Faceprint& faceprint);

    // Keeps the failure for the next identification, enrolment or removal.
    void listenerFailed(std::exception_ptr error);

    // The SDKs of a process share this matcher and its store. `caller` tells them apart: while one SDK has a
    // collection loaded, another one's connection to a different database (another file or connection string)
    // is refused with std::runtime_error, since that SDK's enrolments and searches would follow the store
    // there. A connection to the same database proceeds as createDatabaseConnection does.
    ErrorCode connectFor(uint64_t caller, const std::string& connectionString);
    // Runs `load` (a load of this matcher) and, when it succeeds, records `caller` as the SDK whose collection
    // is loaded.
    ErrorCode loadFor(uint64_t caller, const std::function<ErrorCode()>& load);
    // The SDK `caller` has ended: its loaded collection holds no other SDK any longer.
    void releaseCaller(uint64_t caller);

  protected:
    // Stores the metadata and, when that succeeded, moves it into the cache.
    // The caller holds `mutex` exclusively.
    bool updateCollectionMetadata(DbManager::CollectionMetadataInternal& metadata);
    // The store write of updateCollectionMetadata, under the writer lock; a matcher that reconnects retries it.
    virtual bool writeCollectionMetadata(const DbManager::CollectionMetadataInternal& metadata);
    // The mismatch message of checkTemplateHomogeneity, or empty when the
    // faceprint fits the cached metadata. The caller holds `mutex`.
    std::string homogeneityMismatch(const Faceprint& faceprint) const;

    std::unique_ptr<DbManager> dbManager;
    ConfigurationOptions options;
    InternalConfig internalConfig;
    DbManager::CollectionMetadataInternal collectionMetadata;
    // Shared for searches and reads of the cache, exclusive for changes of the
    // records and of `collectionMetadata`.
    SharedMutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    PendingException pendingException;

  private:
    // Orders connectFor and loadFor; `loadedBy` names the SDK whose load succeeded last (0: none).
    std::mutex targetMutex;
    uint64_t loadedBy = 0;
};

}  // namespace Qelvaris
