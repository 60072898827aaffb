// The abstract store of faceprint collections and the records that cross the
// boundary between a store and the matcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>

#include "database/databaseUnreachable.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

namespace Util {
namespace Cryptography {
class TemplateCrypto;
class RowAuthenticator;
}  // namespace Cryptography
}  // namespace Util

class CollectionMatcher;
class RowCheck;

// A store persists, reads back, lists and deletes collections; the matcher
// keeps the loaded collection's templates in memory and searches them itself.
//
// How a store reports a failure, the same in every store:
// - An expected failure (a missing or misnamed collection, a refused row, a statement the database refused) is
//   logged by the store and returned as false; the caller maps it to its error code.
// - A database that cannot be reached (a lost or refused connection, a transient conflict that a new attempt
//   settles) is thrown as DatabaseUnreachable, whatever the store's client library calls it; the matcher
//   reconnects and retries, and past its retries hands it on.
// - A stored collection that cannot be used as asked (another key, encryption on one side only, malformed
//   stored values) is thrown as std::runtime_error with the message the caller shows; the front end maps it to
//   its exception.
// Nothing else leaves a store: its client library's own types never do.
class DbManager {
  public:
    // One stored template as a store hands it to the matcher: always the
    // plain (deciphered) vector and identity.
    struct Record {
        Record(const std::vector<float>& featureVector, const std::string& identity, const std::string& uuid);

        std::vector<float> featureVector;
        std::string identity;
        std::string uuid;
    };

    // Where a load hands its records, one at a time as the store reads and checks them: no store holds a whole
    // collection on the side, and the receiver keeps each record in its own form.
    class RecordSink {
      public:
        virtual ~RecordSink();
        // Before the first record: about how many rows the load reads (rows written meanwhile may add a few).
        virtual void expect(std::size_t rows);
        // One record that passed the store's checks. Its buffers are reused for the next row: the sink copies
        // what it keeps.
        virtual void take(const Record& record) = 0;
        // Whether a record of this UUID was taken already: a later row of the same UUID is left out. By default
        // the sink remembers each UUID taken; one that finds its records by UUID answers from them, so that a
        // load holds no second copy of every UUID.
        virtual bool holds(const std::string& uuid) const;
        // Called after take.
        virtual void remember(const std::string& uuid);

      private:
        std::unordered_set<std::string> uuids;
    };
    // Hands every record to a function.
    class RecordVisitor : public RecordSink {
      public:
        explicit RecordVisitor(std::function<void(const Record&)> visit) : visit(std::move(visit)) {}
        void take(const Record& record) override { visit(record); }

      private:
        std::function<void(const Record&)> visit;
    };

    // A collection's metadata as stored and as the matcher caches it.
    struct CollectionMetadataInternal {
        uint64_t templateSize = 0;  // float slots per template; 0 = not fixed yet
        std::string modelName;
        ModelOptions modelOptions;
        bool encrypted = false;
    };

    // Throws std::runtime_error when encryption is enabled with an empty key.
    DbManager(std::shared_ptr<spdlog::logger> logger, ConfigurationOptions options);
    virtual ~DbManager();
    DbManager(const DbManager&) = delete;
    DbManager& operator=(const DbManager&) = delete;

    virtual bool getDatabaseConnectionString(std::string& connectionString) = 0;
    // Adds one (identity, UUID) entry per stored template; does not empty `identities`.
    virtual bool getCollectionIdentities(const std::string& collectionName,
                                         std::unordered_multimap<std::string, std::string>& identities) = 0;
    virtual bool getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) = 0;
    // Appends the names; does not empty `names`.
    virtual bool getCollectionNames(std::vector<std::string>& names) = 0;
    virtual bool createConnection(const std::string& connectionString) = 0;
    // Creates the collection when missing (then `metadata` is reset to "not
    // fixed"); an existing collection leaves `metadata` untouched.
    virtual bool createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) = 0;
    // Reads the metadata, hands every template to `sink` as it is read (the metadata is filled before the first
    // one) and makes the collection current.
    virtual bool loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata,
                                const std::string& collectionName) = 0;
    virtual bool deleteCollection(const std::string& collectionName) = 0;
    // Stores one template in the current collection. An empty `uuid` receives
    // the new UUID before anything can fail; a store whose writes are retried
    // (PostgreSQL) takes a `uuid` that is not empty as the retry of the write
    // that made it, and stores the row under it unless the earlier attempt did.
    virtual bool enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) = 0;
    // True also when nothing matched; `numRemoved` receives the number of stored rows removed (0 or 1).
    // `unsettled`, as with an enrolment's UUID, carries a removal across its retries: a store whose writes are
    // retried (PostgreSQL) lists there the UUIDs of the rows an attempt deletes before it commits, and an attempt
    // that finds listed rows gone from the table counts them as removed by the earlier attempt whose commit went
    // through unseen. The caller empties it before the first attempt only. After success it lists the UUIDs of
    // the rows that the call removed (a database store): memory loses those and no others.
    virtual bool removeByUUID(const std::string& uuid, uint32_t& numRemoved, std::vector<std::string>& unsettled) = 0;
    // Removes every stored row of the identity, whoever enrolled it; `numRemoved` receives their number.
    // `unsettled` as for removeByUUID.
    virtual bool removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                                  std::vector<std::string>& unsettled) = 0;
    virtual bool writeCollectionMetadata(const CollectionMetadataInternal& metadata) = 0;
    virtual bool isInitialized() = 0;
    virtual bool isCollectionInitialized() = 0;
    // Whether two collection names reach one collection, as this store compares names (by default byte for byte).
    virtual bool sameCollectionName(const std::string& a, const std::string& b) const;
    // Only a store that feeds other processes' changes back to the matcher keeps it.
    virtual void registerMatcher(CollectionMatcher* matcher);
    // After a reconnection: takes up the loaded collection without reading it again (a store that follows its
    // changes by position). False when the collection must be loaded again.
    virtual bool resumeCollection(const std::string& collectionName);

    // 36 lower-case hexadecimal characters in the 8-4-4-4-12 grouping.
    static std::string generateUUID();
    // Whether `text` has that form.
    static bool isUuid(const std::string& text);
    // True when the name ends with "_metadata".
    static bool isMetadataTable(const std::string& tableName);
    // The longest collection name: PostgreSQL keeps 63 bytes of an identifier (table and notice channel), and a
    // collection's metadata table appends "_metadata".
    static constexpr std::size_t MAX_COLLECTION_NAME_BYTES = 54;
    // The one naming rule of both stores, or empty when `name` passes it. A new collection takes 1 to 54
    // characters from a-z, A-Z, 0-9, '_' and '-', not beginning with "sqlite_" (the PostgreSQL store refuses
    // upper case of its own). Any collection, new or stored before
    // this rule, is refused a name ending in "_metadata": that is another collection's metadata table.
    static std::string collectionNameProblem(const std::string& name, bool creating);
    // The name of collection `name`'s metadata table (before any cut a server makes).
    static std::string metadataTableName(const std::string& name);
    // Where a database store finds a collection's metadata record: the first row of its metadata table (in the
    // order written) whose template size is set, and before one is, the first row. Appended to a SELECT of the
    // metadata table whose row order column is `order`.
    static std::string metadataRecordOrder(const char* order);
    // The statement that reads the metadata record of metadata table `table` (quoted), which every process and
    // both stores find alike. Columns: model_name, model_options, template_size
    // and, when `withEncryption`, encryption.
    static std::string metadataRecordQuery(const std::string& table, bool withEncryption, const char* order);
    // The record from the columns of that statement; a negative template size or an unknown options word throws.
    static CollectionMetadataInternal metadataRecord(const std::string& modelName, const std::string& options,
                                                     int64_t templateSize, bool encrypted);
    // The wrong-key refusals of an encrypted collection: its key check differs from this key's, or (a collection
    // without one) none of its rows reads under this key.
    static std::string keyCheckMismatch(const std::string& collectionName);
    static std::string noRowReads(const std::string& collectionName);
    // The refusal of an earlier version's encrypted collection whose key check is this key's but none of whose rows
    // reads under its name now: their tags bind the name it had (renamed or restored under another name before its
    // upgrade).
    static std::string renamedBeforeUpgrade(const std::string& collectionName);
    // The refusal of a collection that this process has held with its key check and id, found without them.
    static std::string lostKeyCheck(const std::string& collectionName);
    // Whether the tags of a collection of id `collectionId` bind its name as well (the earlier forms: no id, or an
    // id of the earlier form); such a collection takes a new id, and its rows their tags, when it is upgraded.
    static bool tagsBindName(const std::string& collectionId);

    // Whether `connectionString` reaches the database this store is connected to: the same text, or the same
    // SQLite file or PostgreSQL server and database however it is spelled. False when not connected.
    bool reachesConnectedDatabase(const std::string& connectionString);
    // Throws DatabaseUnreachable while the server of `connectionString` cannot be reached; uses neither the
    // store's connection nor its lock, so that a thread may wait on it holding no lock of the collection.
    void probeDatabase(const std::string& connectionString) { static_cast<void>(databaseReached(connectionString)); }

    // "matchSpeedOpt" for compressed vectors, else "none".
    static std::string stringifyModelOptions(const ModelOptions& modelOptions);
    // The reverse; any other word throws std::runtime_error.
    static ModelOptions destringifyModelOptions(const std::string& word);

    // The faceprint as compact JSON with the members feature_vector,
    // model_name, model_options and sdk_version.
    static std::string faceprintToJson(const Faceprint& faceprint);
    // FAILED (faceprint untouched) when a member is missing; malformed JSON,
    // wrongly typed members and unknown option words throw.
    static ErrorCode jsonToFaceprint(const std::string& json, Faceprint& faceprint);

  protected:
    // What the connection string reaches, as a text that is equal for the same database however it is spelled;
    // empty when that cannot be told. Does not touch the store's connection.
    virtual std::string databaseReached(const std::string& connectionString);
    // The same for the store's own connection; empty when not connected.
    virtual std::string connectedDatabase();

    // The check of the rows of `collectionName` (its stored name) as this store reads them; `collectionId` is the
    // id the collection's key check holds (empty: none, or the older form). See RowCheck.
    RowCheck rowCheck(const std::string& collectionName, const std::string& collectionId,
                      const CollectionMetadataInternal& metadata, bool requireTag, std::string retagId = {}) const;
    // A key check value for a collection of id `collectionId` under this key (encryption enabled only).
    std::vector<uint8_t> keyCheck(const std::string& collectionId) const;
    // What a load, read or write of an encrypted collection makes of its stored key check (empty when it has
    // none): the collection's id (empty for none or the older form). Throws the key-check refusal when it is
    // another key's.
    std::string collectionIdOf(const std::vector<uint8_t>& stored, const std::string& collectionName) const;
    // After the rows of an encrypted collection without a current key check were read to prove the key: throws
    // the refusal when rows were read and none reads under this key; true when the key is proven (a row reads, or
    // with `proveKey` the collection is empty), so that the collection may take an id and its rows their tags.
    bool keyProven(const RowCheck& check, std::size_t rows, bool proveKey, const std::string& collectionName) const;

    // A load's refusal of a collection whose encryption differs from this store's setting. A collection that no
    // template has fixed yet, and that has no key check, takes either.
    void refuseEncryptionMismatch(const CollectionMetadataInternal& metadata, bool hasKeyCheck) const;
    // The message of that refusal, or empty when the collection takes this store's setting.
    std::string encryptionMismatch(const CollectionMetadataInternal& metadata, bool hasKeyCheck) const;

    // The steps of the two key check sequences below that differ by store, on the store's own connection or
    // transaction for collection `table` (its stored name). Each returns false on a failure it has logged; the
    // PostgreSQL store throws instead.
    class KeySteps {
      public:
        explicit KeySteps(std::string table) : table(std::move(table)) {}
        virtual ~KeySteps() = default;
        const std::string table;

        // The id the collection's key check holds now (see collectionIdOf), and whether it has a key check.
        virtual bool readId(std::string& id, bool& hasKeyCheck) = 0;
        // The collection's metadata record as a load reads it (all defaults when it has none).
        virtual bool readRecord(CollectionMetadataInternal& metadata) = 0;
        // Whether any row of the collection carries a tag.
        virtual bool anyTagged(bool& tagged) = 0;
        // Reads every row through `check`; `rows` receives how many there are.
        virtual bool readRows(RowCheck& check, std::size_t& rows) = 0;
        // Writes the key check of `id` and the tags `check` made for it (RowCheck::retag), for good.
        virtual bool writeUpgrade(const std::string& id, const RowCheck& check) = 0;
        // Writes the key check of the id held (collectionId) again.
        virtual bool restoreKeyCheck() = 0;
        // Gives the collection its id where it can (upgradeKey with `proveKey`); `id` empty where it cannot.
        virtual bool upgradeForWrite(std::string& id) = 0;
        // The collection takes no key check: the store cannot write it.
        virtual bool keyCheckUnwritable() = 0;
    };
    // Gives the collection, which has no current key check, an id: its rows are read to prove the key (see
    // keyProven), the key check of a new id is written and every row that reads takes its tag under it. `id`
    // receives the id (another process's, when it gave one first), or stays empty when the key is not proven yet
    // (empty collection without `proveKey`). Throws the wrong-key refusals.
    bool upgradeKey(KeySteps& steps, const CollectionMetadataInternal& metadata, bool proveKey, std::string& id);
    // Before or inside every write: the collection's stored encryption setting must be this store's (as a load
    // requires), and an encrypted collection's key check must be this key's (one it lacks is proven and written
    // first, or restored as held); `id` receives the collection's id. Throws the load's refusals, so that nothing
    // is written that no process of either setting could read.
    bool requireKeyForWrite(KeySteps& steps, std::string& id);
    // A new collection id, of the current form: the tags of its rows bind the id and not the collection's name,
    // so that the collection keeps its records under another name (a renamed table, a file restored as another).
    static std::string newCollectionId();

    // Enciphered identities as a scan reads them, with the row each came from, kept back to back.
    class SealedIdentities {
      public:
        void add(int64_t row, const uint8_t* data, std::size_t size);
        std::size_t size() const { return rows.size(); }
        int64_t row(std::size_t i) const { return rows[i]; }
        const uint8_t* data(std::size_t i) const;
        std::size_t bytes(std::size_t i) const;

      private:
        std::string values;
        std::vector<std::size_t> ends;
        std::vector<int64_t> rows;
    };
    // Finds the rows of one identity among enciphered identities as a scan reads them: each batch read is
    // deciphered on a thread of its own (a few at a time) while the scan reads on. Encryption enabled only.
    class IdentityScan {
      public:
        IdentityScan(const DbManager& store, std::string identity);
        // Waits for the batches still being deciphered.
        ~IdentityScan();
        IdentityScan(const IdentityScan&) = delete;
        IdentityScan& operator=(const IdentityScan&) = delete;

        // One row's enciphered identity; a value of another length than the identity's is none of it.
        void add(int64_t row, const uint8_t* data, std::size_t size);
        // The rows whose identity deciphers to the identity, in the order added.
        std::vector<int64_t> finish();

      private:
        struct Batch;
        void launch();
        // Waits for the oldest batch running and takes its rows (or rethrows its error).
        void collectOldest();

        const Util::Cryptography::TemplateCrypto& crypto;
        std::string identity;
        SealedIdentities pending;
        std::vector<std::unique_ptr<Batch>> running;  // oldest first
        std::vector<int64_t> found;
    };
    // How many distinct identities the enciphered ones hold (deciphered as above). Encryption enabled only.
    std::size_t distinctIdentities(const SealedIdentities& sealed) const;

    // The collections (by `place`: the database and the table as the store names them) that this process has
    // held with a key check of the current form. Such a collection found without one is not taken as an older
    // collection: `refuseLostKeyCheck` logs and throws the refusal.
    void rememberAuthenticated(const std::string& place);
    void forgetAuthenticated(const std::string& place);
    void refuseLostKeyCheck(const std::string& place, const std::string& collectionName) const;

    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;
    // The loaded collection's id (empty: none, or the older form) and metadata, as the last load or metadata
    // write held them; a write that finds the collection's metadata record gone restores it from them.
    // Guarded by the store's own lock.
    std::string collectionId;
    CollectionMetadataInternal heldMetadata;
    // Null unless encryption is enabled. Safe for concurrent use.
    std::unique_ptr<Util::Cryptography::TemplateCrypto> templateCrypto;
    // Keyed from the database key apart from the cipher key; null unless encryption is enabled.
    std::unique_ptr<Util::Cryptography::RowAuthenticator> rowAuthenticator;

  private:
    mutable std::mutex authenticatedMutex;
    std::unordered_set<std::string> authenticated;  // under authenticatedMutex
};

}  // namespace Qelvaris
