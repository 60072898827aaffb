// The store that keeps every collection in one PostgreSQL database shared by
// several processes: per collection a table of templates and a table of the
// same name followed by "_metadata". Processes that have the same collection
// loaded keep each other's records in step through change notices on a
// channel named after the collection, which a background listener applies.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <pqxx/connection>

#include "database/dbManager.h"
#include "database/postgresNotificationReceiver.h"
#include "database/timerKiller.h"
#include "matcher/matcher.h"

namespace pqxx {
class field;
class transaction_base;
}  // namespace pqxx

namespace Qelvaris {

class PostgresDbManager : public DbManager {
  public:
    // Does no database work. `matcherException` is the matcher's hand-over
    // slot for a failure of the listener under strict synchronisation.
    PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options,
                      const InternalConfig& internalConfig, Matcher::PendingException& matcherException);
    // Stops the listener before anything it uses goes.
    ~PostgresDbManager() override;

    bool getDatabaseConnectionString(std::string& connectionString) override;
    bool getCollectionIdentities(const std::string& collectionName,
                                 std::unordered_multimap<std::string, std::string>& identities) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionNames(std::vector<std::string>& names) override;
    // Throws std::runtime_error for a connection string without a database
    // name or one libpq cannot parse, and the client library's errors when
    // the server cannot be reached. A failed call leaves no connection.
    bool createConnection(const std::string& connectionString) override;
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) override;
    // Throws std::runtime_error when the collection's encryption differs from
    // the store's setting or a stored value has an unexpected size.
    bool loadCollection(std::vector<Record>& records, CollectionMetadataInternal& metadata,
                        const std::string& collectionName) override;
    bool deleteCollection(const std::string& collectionName) override;
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
    bool removeByUUID(const std::string& uuid) override;
    // Throws std::runtime_error with encryption enabled.
    bool removeByIdentity(const std::string& identity) override;
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) override;
    bool isInitialized() override;
    bool isCollectionInitialized() override;
    void registerMatcher(Matcher* matcher) override;

    // The database name of a libpq connection string (key=value or URI
    // form). Throws std::runtime_error without a name or for a string libpq
    // refuses; the message never repeats a value of the string.
    static std::string parseConnectionString(const std::string& connectionString);
    static bool hasUppercase(const std::string& text);
    // This process's sender field in change notices: a UUID made once per
    // store, a hyphen and the process id.
    std::string getFingerprint() const;

  private:
    friend class QelvarisNotificationReceiver;

    // A collection name that PostgreSQL keeps whole as a table and a channel
    // name (its metadata table included); logs the refusal otherwise.
    bool acceptCollectionName(const std::string& name);
    // Creates the database through the server's template1 database unless it exists.
    void ensureDatabase(const std::string& template1, const std::string& databaseName);
    bool doesDatabaseExist(pqxx::connection_base& server, const std::string& databaseName);
    bool createDatabase(pqxx::connection_base& server, const std::string& databaseName);
    bool doesCollectionExist(const std::string& name);
    bool dropCollectionTables(const std::string& name);
    bool checkEncryptedSupported(const std::string& table, bool& currentSchema);
    // Under storeMutex.
    void prepareStatements(bool currentSchema);
    bool loadCollectionMetadata(const std::string& table, CollectionMetadataInternal& metadata, bool currentSchema);
    bool loadRecords(std::vector<Record>& records, bool currentSchema);
    bool countRows(const std::string& select, const std::string& table, uint64_t& count);
    std::string readIdentity(const pqxx::field& stored, bool currentSchema) const;
    pqxx::connection& requireConnection(const char* operation);
    // Runs one write of the current collection in a transaction: a failing
    // statement is logged and rolled back (false); a broken connection and
    // failures to begin or commit reach the caller. When the connection is
    // lost during the commit, `committed` (a query that finds a row only the
    // write made) tells on a new connection whether it went through;
    // without one, or when it did not, the caller sees a broken connection
    // and retries.
    bool runWrite(const std::function<void(pqxx::transaction_base&)>& statements,
                  const std::function<std::string()>& committed = {});
    std::string notifyStatement(const std::string& payload);

    // Listener.
    void stopListener();
    void launchNotificationHandler();
    void waitOnNotification(std::shared_ptr<Util::TimerKiller> killer);
    // Replaces the broken connection, listens and prepares again, and has the
    // matcher reload (changes sent meanwhile never arrive); under storeMutex.
    // Throws when the new connection cannot be made.
    void replaceConnectionLocked();
    // The listener's reconnection: replaceConnectionLocked with its messages.
    void reconnectLocked();
    void applyChanges(const std::vector<PostgresChange>& changes, Util::TimerKiller& killer);

    const std::string insertTemplateStatement = "insert_template";
    const std::string deleteByUuidStatement = "delete_by_uuid";
    const std::string deleteByIdentityStatement = "delete_by_identity";
    std::unique_ptr<pqxx::connection> connection;
    std::unique_ptr<QelvarisNotificationReceiver> notificationReceiver;
    std::string collectionTable;
    std::string metadataTable;
    std::string fingerprintPrefix;
    bool statementsPrepared = false;
    bool encryptedSupported = false;
    std::string connectionString;
    const std::string updateMetadataStatement = "update_metadata";
    std::unique_ptr<std::thread> notificationThread;
    Matcher* matcher = nullptr;
    // Serialises every use of `connection` (the listener's polls included).
    std::mutex storeMutex;
    std::shared_ptr<Util::TimerKiller> timerKiller;
    // Serialises starting and stopping the listener (callers on several
    // threads may reconnect at once); the listener never takes it.
    std::mutex listenerMutex;
    std::exception_ptr receiverException;
    std::atomic<bool> receiverExceptionSet{false};
    Matcher::PendingException& matcherException;
    InternalConfig internalConfig;

    // Under storeMutex: the changes the receiver accepted since the last
    // poll, the UUIDs read by the last load (an insert notice of one of them
    // arrived after the load had read its row already) and the current
    // collection's template size as far as this store has seen it fixed.
    std::vector<PostgresChange> pendingChanges;
    std::unordered_set<std::string> loadedUuids;
    uint64_t templateSize = 0;
};

}  // namespace Qelvaris
