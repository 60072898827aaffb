// The store that keeps every collection in one local SQLite file: per
// collection a table of templates and a table of the same name followed by
// "_metadata".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "database/dbManager.h"

struct sqlite3;

namespace Qelvaris {

class SqliteDbManager : public DbManager {
  public:
    SqliteDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options);
    ~SqliteDbManager() override;

    // In a child process just forked, before anything else of it runs (see the source).
    void abandonAfterFork();

    bool getDatabaseConnectionString(std::string& connectionString) override;
    bool getCollectionIdentities(const std::string& collectionName,
                                 std::unordered_multimap<std::string, std::string>& identities) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) override;
    // Throws std::runtime_error when not connected.
    bool getCollectionNames(std::vector<std::string>& names) override;
    bool createConnection(const std::string& connectionString) override;
    bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) override;
    // Throws std::runtime_error when the collection's encryption differs from the store's setting, and for an
    // encrypted collection of another key. Rows that fail the row check are left out with a log line.
    using DbManager::loadCollection;
    bool loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata,
                        const std::string& collectionName) override;
    bool deleteCollection(const std::string& collectionName) override;
    bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) override;
    bool removeByUUID(const std::string& uuid, uint32_t& numRemoved, std::vector<std::string>& unsettled) override;
    // With encryption, reads every row's identity and removes the rows that decipher to it and authenticate.
    bool removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                          std::vector<std::string>& unsettled) override;
    bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) override;
    bool isInitialized() override;
    bool isCollectionInitialized() override;
    // SQLite reaches a table under any case variant of its name (ASCII letters).
    bool sameCollectionName(const std::string& a, const std::string& b) const override;

  protected:
    std::string databaseReached(const std::string& connectionString) override;
    std::string connectedDatabase() override;

  private:
    bool hasColumn(const std::string& table, const char* column, bool& exists);
    bool createCollectionTables(const std::string& name);
    bool dropCollectionTables(const std::string& name);
    bool writeUpdateTimestamp(const std::string& table, const std::string& timestamp);
    bool readUpdateTimestamp(const std::string& table, std::string& timestamp);
    bool countRows(const char* select, const std::string& table, uint64_t& count);
    bool getNumIdentities(const std::string& name, uint64_t& count);
    bool getNumFaceprints(const std::string& name, uint64_t& count);
    // The number of distinct identities of encrypted collection `name`, deciphered.
    bool countSealedIdentities(const std::string& name, uint64_t& count);
    bool loadCollectionMetadata(const std::string& table, CollectionMetadataInternal& metadata);
    // Reads every row of collection `table` (its stored name), in the order of their row ids, through `check`
    // into `sink`; `lastId` receives the highest row id read (0: none), `rows` the number of rows.
    bool readRows(RecordSink& sink, const std::string& table, RowCheck& check, int64_t& lastId, std::size_t& rows);
    // The key check value of the collection whose metadata table is `metadataName` (empty when it has none).
    bool readKeyCheck(const std::string& metadataName, std::vector<uint8_t>& value);
    // The id that collection `table`'s key check holds (empty: none, or the older form); throws the refusal of
    // another key's check.
    bool readCollectionId(const std::string& table, std::string& id, bool& hasKeyCheck);
    bool writeKeyCheck(const std::string& metadataName, const std::string& id);
    // Throws the wrong-key refusals of a load for encrypted collection `table` under another key; false when the
    // file cannot be read.
    bool proveKey(const std::string& table, const CollectionMetadataInternal& metadata);
    // Adds the columns an earlier version's tables lack; `complete` false when the file cannot be written.
    bool addMissingColumns(const std::string& name, bool& complete);
    // DbManager::upgradeKey for encrypted collection `table` in a transaction of its own; `id` also stays empty
    // when the file cannot be written.
    bool upgradeKey(const std::string& table, const CollectionMetadataInternal& metadata, bool proveKey,
                    std::string& id);
    // DbManager::requireKeyForWrite for the current collection.
    bool requireKeyForWrite(std::string& id);
    class StoreKeySteps;
    // Hands `take` the row id and enciphered identity of every row of collection `table`, read through `db`.
    static bool scanIdentities(sqlite3* db, const std::string& table,
                               const std::function<void(int64_t, const uint8_t*, std::size_t)>& take);
    // Runs one DELETE per value on the current collection and the timestamp update in one transaction; `removed`,
    // when given, receives the UUIDs of the rows removed.
    bool removeRows(const char* column, const std::vector<std::string>& values, uint32_t& numRemoved,
                    std::vector<std::string>* removed = nullptr);
    // True for a name SQLite can hold as a table name and that passes the common rule (the whole rule when
    // `creating`); logs the refusal otherwise.
    bool acceptName(const std::string& name, bool creating);
    // Whether collection `name` exists, and under which stored name (SQLite reaches a table under any case
    // variant of its name). False, with the reason logged, when the lookup fails or the name would take over
    // another collection's metadata table.
    bool findCollection(const std::string& name, bool& exists, std::string& stored);
    bool createIndexes(const std::string& name);
    // Whether the file at the store's path is still the file the connection opened (and so still linked), and its
    // log files those the connection opened: a write goes only into that one. Logs the refusal otherwise.
    bool openedFileInPlace();
    // Closes the store's connection (see the source) and keeps what it had open in `closedFile`.
    void closeConnection();
    // Whether a connection to the file of absolute name `name` would take up log files that are not the file's
    // own: those of the file this store had open there before another file took its name (while other processes
    // still use them), or any beside a file that is missing or empty.
    bool logOfAnotherFile(const std::string& name);
    // Logs SQLite's own reason for the failure of `purpose` (what the statement was for); returns false.
    bool failed(const char* purpose);
    bool exec(const std::string& sql);

    // Serialises every use of the connection: a transaction of one thread
    // must never take in the statements of another.
    std::mutex mutex;
    std::string collectionTable;
    std::string metadataTable;
    sqlite3* database = nullptr;
    std::string connectionString;
    // The absolute name SQLite resolved for the file at the connect; empty for a database in memory.
    std::string filePath;
    // The file's identity (see fileIdentity in the source), or the path without a file.
    std::string databaseIdentity;
    // Those of its log files ("-wal", "-shm") as the connection opened them; both empty without a log.
    std::string walIdentity;
    std::string shmIdentity;
    // The file and log files of the connection closed last.
    struct ClosedFile {
        std::string path;
        std::string identity;
        std::string wal;
        std::string shm;
    } closedFile;
    std::string localUpdateTimestamp;
    // Readable without `mutex`, so that a search asking whether a collection
    // is loaded never waits behind a write held up by another process.
    std::atomic<bool> connected{false};
    // In a forked child: the parent's connection, never used (see abandonAfterFork), until the store connects
    // again; with the string it was made from and the file it reached.
    sqlite3* inherited = nullptr;
    std::string reopenAs;
    std::string reopenPath;
    std::atomic<bool> collectionSelected{false};
};

}  // namespace Qelvaris
