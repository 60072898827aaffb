/*
 * Implements DbManager without any backing store: calls report success or failure without reading
 * or writing persistent data. The only state is the current collection's name, held under a mutex.
 * createCollection sets the name, deleteCollection clears it when it matches, and
 * getCollectionNames and getCollectionMetadata answer against it. Enrolment only produces a UUID,
 * and removals always report zero rows.
 */
#include "database/memory_only.h"

namespace Qelvaris {

MemoryOnly::MemoryOnly(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options)
    : DbManager(std::move(logger), options) {}

MemoryOnly::~MemoryOnly() = default;

bool MemoryOnly::getDatabaseConnectionString(std::string&) { return true; }

bool MemoryOnly::getCollectionIdentities(const std::string&, std::unordered_multimap<std::string, std::string>&) {
    // Always false: no identities are kept, so there is no list to return.
    return false;
}

bool MemoryOnly::getCollectionMetadata(const std::string& collectionName, CollectionMetadata&) {
    std::lock_guard<std::mutex> lock(mutex);
    // The metadata argument is left untouched; true only means the name matches.
    if (collectionName == currentCollection) return true;
    logger->warn("Can only get metadata for current collection when using DatabaseManagementSystem::NONE");
    return false;
}

bool MemoryOnly::getCollectionNames(std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex);
    names.clear();
    if (!currentCollection.empty()) names.push_back(currentCollection);
    return true;
}

bool MemoryOnly::createConnection(const std::string&) { return true; }

bool MemoryOnly::createCollection(CollectionMetadataInternal&, const std::string& collectionName) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces any previous name without checking it; the metadata argument is not changed.
    currentCollection = collectionName;
    return true;
}

// Gives the sink nothing and leaves the current collection as it is.
bool MemoryOnly::loadCollection(RecordSink&, CollectionMetadataInternal&, const std::string&) { return true; }

bool MemoryOnly::deleteCollection(const std::string& collectionName) {
    std::lock_guard<std::mutex> lock(mutex);
    // Deleting a name that is not current still returns true.
    if (collectionName == currentCollection) currentCollection.clear();
    return true;
}

bool MemoryOnly::enrollIdentity(const Faceprint&, const std::string&, std::string& uuid) {
    // Overwrites whatever uuid held with a fresh one; neither the faceprint nor the identity is
    // stored.
    uuid = generateUUID();
    return true;
}

bool MemoryOnly::removeByUUID(const std::string&, uint32_t& numRemoved, std::vector<std::string>&) {
    numRemoved = 0;
    return true;
}

bool MemoryOnly::removeByIdentity(const std::string&, uint32_t& numRemoved, std::vector<std::string>&) {
    numRemoved = 0;  // the matcher's memory holds the records
    return true;
}

bool MemoryOnly::writeCollectionMetadata(const CollectionMetadataInternal&) { return true; }

bool MemoryOnly::isInitialized() { return true; }

bool MemoryOnly::isCollectionInitialized() { return true; }

}  // namespace Qelvaris
