// The store that keeps every collection in one PostgreSQL database shared by
// several processes: per collection a table of templates and a table of the
// same name followed by "_metadata". Processes that have the same collection
// loaded keep each other's records in step through change notices on a
// channel named after the collection, which the store's follower (postgresFollower.h) reads; it reaches the
// store through FollowedStore (followedStore.h, which also states the lock order of matcher, store and follower).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pqxx/connection>

#include "database/collectionMatcher.h"
#include "database/dbManager.h"
#include "database/followedStore.h"
#include "database/linkWatchdog.h"
#include "database/postgresFollower.h"
#include "database/postgresNotificationReceiver.h"
#include "database/rowCheck.h"

namespace pqxx {
class binarystring;
class field;
class row;
class transaction_base;
}  // namespace pqxx

namespace Qelvaris {

class PostgresDbManager : public DbManager, public FollowedStore, public NoticeQueue {
  public:
    // How long a statement may wait for the first word of its answer (or a long answer for its next piece)
    // before the server is asked whether it still works on it (see LinkWatchdog).
    static constexpr std::chrono::milliseconds DEFAULT_SILENCE_LIMIT{15000};

    // Does no database work.
    PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options,
                      const InternalConfig& internalConfig,
                      std::chrono::milliseconds silenceLimit = DEFAULT_SILENCE_LIMIT);
    // Stops the follower before anything it uses goes.
    ~PostgresDbManager() override;

    // In a child process just forked, before anything else of it runs (see the source).
    void abandonAfterFork();

    bool getDatabaseConnectionString(std::string& connectionString) override;
    bool getCollectionIdentities(const std::string& collectionName,
                                 std::unordered_multimap<std::string, std::string>& identities) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionNames(std::vector<std::string>& names) override;
    // Throws std::runtime_error for a connection string without a database name or one libpq cannot parse, and
    // DatabaseUnreachable when the server cannot be reached (the error rule of dbManager.h). A failed call leaves
    // no connection.
    bool createConnection(const std::string& connectionString) override;
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) override;
    // Throws std::runtime_error when the collection's encryption differs from the store's setting, and for an
    // encrypted collection of another key. Rows that fail the row check are left out with a log line.
    using DbManager::loadCollection;
    bool loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata,
                        const std::string& collectionName) override;
    bool deleteCollection(const std::string& collectionName) override;
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
    // A malformed UUID names no row: nothing is written and no notice is sent.
    bool removeByUUID(const std::string& uuid, uint32_t& numRemoved, std::vector<std::string>& unsettled) override;
    // With encryption, reads the identities on a connection of its own, deciphers them, and removes the rows that
    // decipher to the identity and authenticate.
    bool removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                          std::vector<std::string>& unsettled) override;
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) override;
    bool isInitialized() override;
    bool isCollectionInitialized() override;
    void registerMatcher(CollectionMatcher* matcher) override;
    // After a new connection replaced a lost one: takes up the collection the follower followed, when it is
    // still the same table, and reads on from the follower's position instead of loading it again.
    bool resumeCollection(const std::string& collectionName) override;

    // The database name of a libpq connection string (key=value or URI
    // form). Throws std::runtime_error without a name or for a string libpq
    // refuses; the message never repeats a value of the string.
    static std::string parseConnectionString(const std::string& connectionString);
    static bool hasUppercase(const std::string& text);
    // The sender id of this process's change notices: a UUID
    // made once per store, a hyphen and the process id.
    std::string getFingerprint() const override;

    // The names of the statements that write a collection's rows, which are also the operation words of the
    // change notices that announce those writes.
    static inline const std::string insertTemplateStatement = "insert_template";
    static inline const std::string deleteByUuidStatement = "delete_by_uuid";
    static inline const std::string deleteByIdentityStatement = "delete_by_identity";
    // The insert notice of an enciphered collection: the sender and the UUID,
    // nothing of the record itself. Older receivers ignore the word.
    static inline const std::string insertUuidNotice = "insert_uuid";

  protected:
    std::string databaseReached(const std::string& connectionString) override;
    std::string connectedDatabase() override;

  private:
    // The store's lock, held by whoever uses the connection (the follower's polls included): while it is held,
    // the connection counts as busy for its watch.
    using StoreMutex = LinkWatchdog::ConnectionMutex;

    // A connection that never reopens by itself behind the matcher's and the follower's reconnection.
    static std::unique_ptr<pqxx::connection> openConnection(const std::string& conninfo);
    // The key=value string that openConnection connects with.
    static std::string linkConninfo(const std::string& conninfo);
    // linkConninfo of `conninfo`, naming the one server `db` (opened with it) is on.
    static std::string sessionConninfo(const pqxx::connection& db, const std::string& conninfo);

    // A collection name that PostgreSQL keeps whole as a table and a channel name; a new one must also leave
    // room for its metadata table's suffix. Logs the refusal otherwise.
    bool acceptCollectionName(const std::string& name, bool creating);
    // The collection's metadata table as PostgreSQL names it: cut to 63 bytes, as the server cut the names of
    // collections made before new names were limited to 54 bytes.
    static std::string metadataTableOf(const std::string& collection);
    // The table quoted for a statement, unqualified: every statement, the existence check and the listing resolve
    // a name through the connection's search path, as SQL does (with the default path and a plain role, `public`).
    std::string qualified(const std::string& table) const;
    // The columns of `table` (as a statement reaches it) and their types, from the catalogue.
    std::unordered_map<std::string, std::string> columnsOf(pqxx::transaction_base& transaction,
                                                           const std::string& table);
    // The database, schema and table that `table` reaches: what this process remembers of a collection it held
    // with its key check.
    std::string placeOf(const std::string& table);
    // What a connection reaches: the running server (its cluster's system identifier and the moment it started)
    // and current_database().
    static std::string identityOf(pqxx::connection& db);
    // The cluster (its system identifier, which a restart and a promoted standby keep) and database a connection
    // reaches, as a text for the log; empty when the role may not read it.
    static std::string clusterOf(pqxx::connection& db);
    // Throws DatabaseUnreachable for a standby in recovery, on which nothing can be written or listened to.
    static void requireWritableServer(pqxx::connection& db);
    // Throws DatabaseUnreachable, logging it once, when a new connection made with the connection string of the
    // records held reaches another cluster or database than they came from. Under storeMutex.
    void requireHeldCluster(pqxx::connection& db, const std::string& conninfo);
    // A unique index on the collection's UUIDs and an index on its identities, made when missing (a table of
    // an older version has neither). A failure (no rights, or older rows that share a UUID) is logged and the
    // collection is used without it. Under storeMutex.
    void ensureIndexes(const std::string& table);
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
    // The metadata record of metadata table `table` (see metadataRecordQuery); the empty record when it has none
    // (then `found`, when given, is false).
    CollectionMetadataInternal readMetadataRecord(pqxx::transaction_base& transaction, const std::string& table,
                                                  bool withEncryption, bool* found = nullptr);
    // Reads the rows of the current collection whose key check is `storedKeyCheck` into `sink`; an encrypted
    // collection without a current key check takes its id first where it can (upgradeKey). Refuses a collection
    // this process held with its key check that has none now. Throws the wrong-key refusals.
    bool loadRecords(RecordSink& sink, const CollectionMetadataInternal& metadata, bool currentSchema,
                     const std::vector<uint8_t>& storedKeyCheck);
    // Reads every row of the current collection, in the order of their ids, through `check` into `sink`; returns
    // the highest id read (0: none), `count` the number of rows.
    int64_t readRows(pqxx::transaction_base& transaction, RecordSink& sink, RowCheck& check, std::size_t& count);
    // The stored key check value of the collection (empty when it has none, or without encryption).
    std::vector<uint8_t> readKeyCheck(pqxx::transaction_base& transaction, const std::string& metadataName);
    void writeKeyCheck(pqxx::transaction_base& transaction, const std::string& metadataName, const std::string& id);
    // Adds the authentication columns the current collection's tables lack (looked up first) and sets
    // `tagColumns`; in a transaction of its own, false when the connection's role may not. Under storeMutex.
    bool addMissingColumns();
    void addMissingColumns(pqxx::transaction_base& transaction);
    // DbManager::upgradeKey for the current collection inside a transaction, which takes its metadata table
    // first. Returns the id, or empty when the key is not proven yet.
    std::string upgradeKey(pqxx::transaction_base& transaction, const CollectionMetadataInternal& metadata,
                           bool proveKey);
    // DbManager::requireKeyForWrite inside a write's transaction; returns the collection's id.
    std::string requireKeyForWrite(pqxx::transaction_base& transaction);
    // Takes the current collection's metadata table until the transaction ends.
    void lockMetadataTable(pqxx::transaction_base& transaction);
    class StoreKeySteps;
    // The id under which the listener checks the tags of rows it reads: the stored one, or the one held.
    std::string followedCollectionId(pqxx::transaction_base& transaction);
    void requireEncryptionSupported(bool currentSchema) const;
    // The row columns the row check reads, in its order.
    std::string rowColumns() const;
    // One row of rowColumns() as the row check takes it; `bytes` keeps the unescaped values.
    RowCheck::StoredRow storedRow(const pqxx::row& row, bool currentSchema,
                                  std::vector<pqxx::binarystring>& bytes) const;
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
    // The UUIDs as a list of quoted literals.
    std::string uuidList(const std::vector<std::string>& uuids) const;
    // Inside a removal: how many of the rows earlier attempts deleted (`unsettled`) are gone from the table.
    uint32_t settledRemovals(pqxx::transaction_base& transaction, const std::vector<std::string>& unsettled);
    // For runWrite: a query that finds a row when none of the rows `unsettled` lists is left.
    std::function<std::string()> removalCommitted(const std::vector<std::string>& unsettled);
    // Hands `take` the id and enciphered identity of every row of collection `table` (only those of `bytes` bytes
    // when not 0), read on a connection of its own made from `conninfo`.
    // A server that turns the scan's connection away while the store's connection answers fails the call with
    // the server's message (std::runtime_error); otherwise the connection is lost.
    void scanIdentities(const std::string& conninfo, const std::string& table, std::size_t bytes,
                        const std::function<void(int64_t, const uint8_t*, std::size_t)>& take);
    // Whether the store's connection answers a statement now.
    bool workingConnectionAnswers();
    // Under storeMutex (or before anything else can use it): makes `opened` (made with `conninfo`) the store's
    // connection, watched for a silent link; null drops the connection.
    void adoptConnectionLocked(std::unique_ptr<pqxx::connection> opened, const std::string& conninfo = {});
    // A watch on `db`'s link (made with `conninfo`) under the silence limit set now, through `activity`; without
    // one, the connection counts as busy for as long as the watch is held.
    std::unique_ptr<LinkWatchdog::Watch> watchOf(const pqxx::connection& db, const std::string& conninfo,
                                                 std::shared_ptr<LinkWatchdog::Activity> activity = nullptr);

    // FollowedStore, for the follower (under storeMutex). A replaced connection leaves the follower to go on
    // from its position and compare the UUIDs it holds with the table.
    FollowedCollection followedLocked() const override;
    std::string sqlTableLocked(const std::string& table) const override;
    RowCheckFn rowCheckLocked(pqxx::transaction_base& transaction) override;
    bool uuidsOfIdentityLocked(pqxx::transaction_base& transaction, const std::string& identity,
                               std::unordered_set<std::string>& uuids) override;
    void replaceConnectionLocked() override;
    void noticesTakenLocked() override;
    LinkWatchdog::ConnectionMutex& connectionMutex() override;
    pqxx::connection* connectionLocked() override;
    // NoticeQueue, under storeMutex: the receiver's accepted notice, for the follower.
    void queueChangeLocked(PostgresChange change) override;

    std::unique_ptr<pqxx::connection> connection;
    // Whether the connection is in use (storeMutex is held); its watch reads it.
    const std::shared_ptr<LinkWatchdog::Activity> connectionActivity = std::make_shared<LinkWatchdog::Activity>();
    std::unique_ptr<LinkWatchdog::Watch> connectionWatch;
    const std::chrono::milliseconds silenceLimit;
    std::unique_ptr<QelvarisNotificationReceiver> notificationReceiver;
    std::string collectionTable;
    std::string metadataTable;
    std::string fingerprintPrefix;
    bool statementsPrepared = false;
    bool encryptedSupported = false;
    std::string connectionString;
    const std::string updateMetadataStatement = "update_metadata";
    // Serialises every use of `connection` (the follower's polls included).
    StoreMutex storeMutex{*connectionActivity};
    std::exception_ptr receiverException;
    std::atomic<bool> receiverExceptionSet{false};
    InternalConfig internalConfig;

    // The current collection's tables have the authentication columns (under storeMutex).
    bool tagColumns = false;
    // The cluster and database the loaded collection was read from (clusterOf), and the connection string it was
    // reached with; kept across lost connections until the collection is deleted. Under storeMutex.
    std::string heldCluster;
    std::string heldClusterConninfo;
    // The other cluster the last refused reconnection reached (logged once).
    std::string refusedCluster;
    // Follows the loaded collection; declared last, so that it stops before anything it uses goes.
    std::unique_ptr<PostgresFollower> follower;
};

}  // namespace Qelvaris
