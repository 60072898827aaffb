// The store used when collections live in the matcher's memory only: it
// persists nothing and remembers only the name of the current collection.
#pragma once

#include <mutex>

#include "database/dbManager.h"

namespace Qelvaris {

// Of these overrides, only the calls that read or change the collection name take the mutex; the
// others touch no member state.
class MemoryOnly : public DbManager {
  public:
    MemoryOnly(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options);
    ~MemoryOnly() override;

    bool getDatabaseConnectionString(std::string& connectionString) override;
    bool getCollectionIdentities(const std::string& collectionName,
                                 std::unordered_multimap<std::string, std::string>& identities) override;
    bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;
    bool getCollectionNames(std::vector<std::string>& names) override;
    bool createConnection(const std::string& connectionString) override;
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) override;
    using DbManager::loadCollection;
    bool loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata,
                        const std::string& collectionName) override;
    bool deleteCollection(const std::string& collectionName) override;
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
    // numRemoved is always set to 0 and unsettled is returned as it came.
    bool removeByUUID(const std::string& uuid, uint32_t& numRemoved, std::vector<std::string>& unsettled) override;
    bool removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                          std::vector<std::string>& unsettled) override;
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) override;
    // Both checks return true whether or not a collection has been created.
    bool isInitialized() override;
    bool isCollectionInitialized() override;

  private:
    std::mutex mutex;  // guards currentCollection: the matcher creates collections without its lock
    // Empty means there is no current collection; getCollectionNames then returns an empty list.
    std::string currentCollection;
};

}  // namespace Qelvaris
