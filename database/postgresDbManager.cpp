#include "database/postgresDbManager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <libpq-fe.h>
#include <pqxx/binarystring>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "util/crypto.h"
#include "util/encoding.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

// PostgreSQL cuts identifiers (table, database and channel names) to this many bytes.
constexpr std::size_t MAX_IDENTIFIER_BYTES = 63;
const std::string METADATA_SUFFIX = "_metadata";
constexpr uint32_t PROGRESS_INTERVAL = 10000;
constexpr std::size_t IV_BYTES = 16;

using ConninfoOptions = std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)>;

// libpq's own reading of a connection string (key=value pairs with quoting,
// or a URI). The error never repeats a value of the string, which may hold a
// password: at most the name of an unknown key.
ConninfoOptions parseConninfo(const std::string& connectionString) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
    if (options) return ConninfoOptions(options, PQconninfoFree);
    std::string message = "Error, poorly formed database connection string";
    if (error) {
        const std::string detail(error);
        PQfreemem(error);
        const std::string unknownKey = "invalid connection option \"";
        const std::size_t end = detail.find('"', unknownKey.size());
        if (detail.compare(0, unknownKey.size(), unknownKey) == 0 && end != std::string::npos)
            message += ": unknown key " + detail.substr(unknownKey.size(), end - unknownKey.size());
    }
    throw std::runtime_error(message);
}

std::string databaseOf(const ConninfoOptions& options) {
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option)
        if (std::strcmp(option->keyword, "dbname") == 0 && option->val && *option->val) return option->val;
    throw std::runtime_error("Error, must specify database name");
}

// The parsed options again as a key=value string, with the database replaced.
std::string withDatabase(const ConninfoOptions& options, const std::string& database) {
    std::string conninfo;
    const auto append = [&conninfo](const char* key, const std::string& value) {
        conninfo += key;
        conninfo += "='";
        for (char c : value) {
            if (c == '\'' || c == '\\') conninfo += '\\';
            conninfo += c;
        }
        conninfo += "' ";
    };
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option)
        if (option->val && std::strcmp(option->keyword, "dbname") != 0) append(option->keyword, option->val);
    append("dbname", database);
    return conninfo;
}

// Another session created the same database or tables at the same moment.
bool isConcurrentCreation(const pqxx::sql_error& error) {
    const std::string& state = error.sqlstate();
    return state == "42P04" || state == "42P07" || state == "23505";
}

std::vector<float> floatsFromBytes(const uint8_t* data, std::size_t size) {
    std::vector<float> values(size / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(float));
    return values;
}

[[noreturn]] void throwTemplateSize(std::size_t bytes) {
    throw std::runtime_error("Error: template is of unexpected size " + std::to_string(bytes) + " bytes");
}

}  // namespace

// Opens a connection that stays broken once broken: the library would
// otherwise reopen it silently at its next use, behind the back of the
// reconnect-and-reload of the matcher and of the listener.
std::unique_ptr<pqxx::connection> PostgresDbManager::openConnection(const std::string& conninfo) {
    auto connection = std::make_unique<pqxx::connection>(conninfo);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return connection;
}

// Commits a transaction whose repetition changes nothing further (a read, or
// a creation or removal that tests for existence): losing the connection
// while committing it is a broken connection like any other, for the
// matcher to reconnect and retry.
void PostgresDbManager::commitIdempotent(pqxx::transaction_base& transaction) {
    try {
        transaction.commit();
    } catch (const pqxx::in_doubt_error& error) {
        throw pqxx::broken_connection(error.what());
    }
}

PostgresDbManager::PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options,
                                     const InternalConfig& internalConfig)
    : DbManager(std::move(logger), options), internalConfig(internalConfig) {
    fingerprintPrefix = generateUUID() + "-";
}

PostgresDbManager::~PostgresDbManager() {
    stopListener();
    // Close the connection before dropping the receiver: the server forgets a closed session's LISTENs, and a
    // receiver dropped from an open connection would send UNLISTEN, which at process exit runs after parts of
    // the client library are already gone.
    if (connection) connection->disconnect();
    notificationReceiver.reset();
    connection.reset();
}

// ---- connection -------------------------------------------------------------------

std::string PostgresDbManager::parseConnectionString(const std::string& connectionString) {
    return databaseOf(parseConninfo(connectionString));
}

bool PostgresDbManager::hasUppercase(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

std::string PostgresDbManager::getFingerprint() const { return fingerprintPrefix + std::to_string(getpid()); }

bool PostgresDbManager::getDatabaseConnectionString(std::string& connectionString) {
    std::lock_guard<std::mutex> lock(storeMutex);
    if (this->connectionString.empty()) return false;
    connectionString = this->connectionString;
    return true;
}

bool PostgresDbManager::createConnection(const std::string& connectionString) {
    stopListener();
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        notificationReceiver.reset();
        connection.reset();
        collectionTable.clear();
        metadataTable.clear();
        this->connectionString.clear();
        clearPendingLocked();
    }

    const ConninfoOptions options = parseConninfo(connectionString);
    const std::string database = databaseOf(options);
    if (hasUppercase(database)) {
        logger->error("Database name must be all lowercase");
        return false;
    }
    if (database.size() > MAX_IDENTIFIER_BYTES) {
        logger->error("Database name must be at most {} bytes long", MAX_IDENTIFIER_BYTES);
        return false;
    }

    if (!internalConfig.hostedDatabase) ensureDatabase(withDatabase(options, "template1"), database);

    std::unique_ptr<pqxx::connection> opened = openConnection(connectionString);
    std::lock_guard<std::mutex> lock(storeMutex);
    connection = std::move(opened);
    statementsPrepared = false;
    readSchema();
    this->connectionString = connectionString;
    unreachable = false;
    return true;
}

void PostgresDbManager::ensureDatabase(const std::string& template1, const std::string& databaseName) {
    // A connection of its own, closed again whatever happens.
    std::unique_ptr<pqxx::connection> server;
    try {
        server = openConnection(template1);
    } catch (const pqxx::broken_connection&) {
        logger->error(
            "Unable to connect to database. If using a hosted database, please be sure to set the environment "
            "variable HOSTED_DATABASE=true");
        throw;
    }
    if (!doesDatabaseExist(*server, databaseName)) createDatabase(*server, databaseName);
}

bool PostgresDbManager::doesDatabaseExist(pqxx::connection_base& server, const std::string& databaseName) {
    pqxx::work transaction(server);
    const pqxx::result rows =
        transaction.exec("SELECT datname FROM pg_catalog.pg_database WHERE datname=" + server.quote(databaseName));
    commitIdempotent(transaction);
    return !rows.empty();
}

bool PostgresDbManager::createDatabase(pqxx::connection_base& server, const std::string& databaseName) {
    // CREATE DATABASE runs only outside a transaction block. A copy of
    // template1 is refused while another session is connected to it, as
    // other processes making their databases the same way at the same moment
    // are. template0 accepts no connections, and the store's tables need
    // nothing that template1 may have added.
    pqxx::nontransaction transaction(server);
    try {
        transaction.exec("CREATE DATABASE " + server.quote_name(databaseName) + " TEMPLATE template0");
    } catch (const pqxx::sql_error& error) {
        if (!isConcurrentCreation(error)) throw;
    }
    commitIdempotent(transaction);
    return true;
}

pqxx::connection& PostgresDbManager::requireConnection(const char* operation) {
    if (!connection)
        throw std::runtime_error(std::string("Error, must connect to database before calling ") + operation);
    return *connection;
}

bool PostgresDbManager::isInitialized() {
    std::lock_guard<std::mutex> lock(storeMutex);
    return connection != nullptr;
}

bool PostgresDbManager::isCollectionInitialized() {
    std::lock_guard<std::mutex> lock(storeMutex);
    return !collectionTable.empty();
}

void PostgresDbManager::registerMatcher(CollectionChangeListener* matcher) { this->matcher = matcher; }

bool PostgresDbManager::isDatabaseUnreachable() { return unreachable; }

void PostgresDbManager::readSchema() {
    pqxx::work transaction(*connection);
    const pqxx::result rows = transaction.exec("SELECT current_schema()");
    commitIdempotent(transaction);
    schema = rows[0][0].is_null() ? "" : rows[0][0].as<std::string>();
}

std::string PostgresDbManager::qualified(const std::string& table) const {
    if (schema.empty())
        throw std::runtime_error(
            "Error, the database connection has no current schema: its search path names no schema that exists");
    return connection->quote_name(schema) + "." + connection->quote_name(table);
}

std::string PostgresDbManager::metadataTableOf(const std::string& collection) {
    std::string name = collection + METADATA_SUFFIX;
    if (name.size() <= MAX_IDENTIFIER_BYTES) return name;
    // The server never cuts inside a UTF-8 sequence.
    std::size_t end = MAX_IDENTIFIER_BYTES;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

void PostgresDbManager::ensureIndexes(const std::string& table) {
    const std::string target = qualified(table);
    // Whether a one-column index on `column` exists, and whether it is unique.
    const auto indexOn = [&](const char* column, bool& unique) {
        pqxx::work transaction(*connection);
        const pqxx::result rows = transaction.exec_params(
            "SELECT i.indisunique FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a ON a.attrelid = "
            "i.indrelid AND a.attnum = i.indkey[0] WHERE i.indrelid = $1::regclass AND i.indnkeyatts = 1 AND "
            "a.attname = $2 ORDER BY i.indisunique DESC",
            target, column);
        commitIdempotent(transaction);
        unique = !rows.empty() && rows[0][0].as<bool>();
        return !rows.empty();
    };
    // The server names the index itself (unique within the schema, whatever the table's name length).
    const auto create = [&](const char* column, bool unique) {
        try {
            pqxx::work transaction(*connection);
            transaction.exec(std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " ON " + target + " (" +
                             column + ")");
            commitIdempotent(transaction);
            return true;
        } catch (const pqxx::broken_connection&) {
            throw;
        } catch (const pqxx::sql_error& error) {
            logger->warn("Unable to index the {} column of collection \"{}\": {}", column, table, error.what());
            return false;
        }
    };
    bool unique = false;
    indexOn("uuid", unique);
    // When that fails, another process may have made it meanwhile; or rows of an older version share a UUID,
    // and then the column is at least indexed for look-ups.
    if (!unique && !create("uuid", true) && !indexOn("uuid", unique)) create("uuid", false);
    if (!indexOn("identity", unique)) create("identity", false);
}

// ---- collections --------------------------------------------------------------------

bool PostgresDbManager::acceptCollectionName(const std::string& name, bool creating) {
    const std::string problem = collectionNameProblem(name, false);
    if (!problem.empty()) {
        logger->error("{}", problem);
        return false;
    }
    if (hasUppercase(name)) {
        logger->error("Collection name must be all lowercase");
        return false;
    }
    // Collections made before the 54-byte rule may have up to the 63 bytes the server keeps.
    const std::size_t limit = creating ? MAX_COLLECTION_NAME_BYTES : MAX_IDENTIFIER_BYTES;
    if (name.empty() || name.size() > limit || name.find('\0') != std::string::npos) {
        logger->error("Collection name must be between 1 and {} bytes long, without NUL characters", limit);
        return false;
    }
    return true;
}

bool PostgresDbManager::doesCollectionExist(const std::string& name) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("doesCollectionExist");
    pqxx::work transaction(db);
    const pqxx::result rows = transaction.exec(
        "SELECT EXISTS (   SELECT FROM information_schema.tables    WHERE  table_schema = current_schema()   AND    "
        "table_name   = " +
        db.quote(name) + "   );");
    commitIdempotent(transaction);
    return std::string(rows[0][0].c_str()) == "t";
}

bool PostgresDbManager::createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) {
    if (!acceptCollectionName(collectionName, false)) return false;
    if (doesCollectionExist(collectionName)) return true;
    if (!acceptCollectionName(collectionName, true)) return false;
    const std::string problem = collectionNameProblem(collectionName, true);
    if (!problem.empty()) {
        logger->error("{}", problem);
        return false;
    }
    metadata.templateSize = 0;
    metadata.modelName.clear();
    metadata.modelOptions = ModelOptions();
    try {
        std::lock_guard<std::mutex> lock(storeMutex);
        pqxx::connection& db = requireConnection("createCollection");
        // Both tables or neither.
        pqxx::work transaction(db);
        transaction.exec("CREATE TABLE IF NOT EXISTS " + qualified(metadataTableOf(collectionName)) +
                         "( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT "
                         "NULL,model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL)");
        transaction.exec("CREATE TABLE IF NOT EXISTS " + qualified(collectionName) +
                         "( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,sdk_version "
                         "TEXT,template bytea NOT NULL)");
        commitIdempotent(transaction);
        ensureIndexes(collectionName);
    } catch (const pqxx::sql_error& error) {
        // Another process created the collection meanwhile.
        if (!isConcurrentCreation(error)) throw;
        return doesCollectionExist(collectionName);
    }
    return true;
}

bool PostgresDbManager::deleteCollection(const std::string& collectionName) {
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot delete collection. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    bool current;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        current = collectionName == collectionTable;
    }
    if (current) {
        stopListener();
        std::lock_guard<std::mutex> lock(storeMutex);
        notificationReceiver.reset();
        collectionTable.clear();
        metadataTable.clear();
        clearPendingLocked();
    }
    return dropCollectionTables(collectionName);
}

bool PostgresDbManager::dropCollectionTables(const std::string& name) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("deleteCollection");
    pqxx::work transaction(db);
    transaction.exec("DROP TABLE IF EXISTS " + qualified(name));
    transaction.exec("DROP TABLE IF EXISTS " + qualified(metadataTableOf(name)));
    commitIdempotent(transaction);
    return true;
}

bool PostgresDbManager::checkEncryptedSupported(const std::string& table, bool& currentSchema) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("loadCollection");
    pqxx::work transaction(db);
    const pqxx::result rows =
        transaction.exec("select data_type from information_schema.columns where table_name = " + db.quote(table) +
                         " and table_schema = current_schema() and column_name='identity';");
    commitIdempotent(transaction);
    if (rows.empty()) throw std::runtime_error("Error, table \"" + table + "\" is not a collection table");
    currentSchema = std::string(rows[0][0].c_str()) == "bytea";
    return true;
}

void PostgresDbManager::prepareStatements(bool currentSchema) {
    if (statementsPrepared) {
        try {
            for (const std::string* name : {&insertTemplateStatement, &deleteByUuidStatement,
                                            &deleteByIdentityStatement, &updateMetadataStatement})
                connection->unprepare(*name);
        } catch (const pqxx::failure&) {
            // Not prepared on this connection (a new one after a reconnect).
        }
    }
    statementsPrepared = true;
    const std::string table = qualified(collectionTable);
    const std::string metadata = qualified(metadataTable);
    connection->prepare(insertTemplateStatement,
                        "INSERT INTO " + table + " (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
    connection->prepare(deleteByUuidStatement, "DELETE FROM " + table + " WHERE uuid = $1");
    connection->prepare(deleteByIdentityStatement, "DELETE FROM " + table + " WHERE identity = $1");
    const std::string metadataColumns =
        currentSchema ? " (template_size, model_name, model_options, encryption) VALUES ($1, $2, $3, $4)"
                      : " (template_size, model_name, model_options) VALUES ($1, $2, $3)";
    connection->prepare(updateMetadataStatement, "INSERT INTO " + metadata + metadataColumns);
}

// ---- loading and reads -------------------------------------------------------------

bool PostgresDbManager::loadCollection(std::vector<Record>& records, CollectionMetadataInternal& metadata,
                                       const std::string& collectionName) {
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot load collection. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    stopListener();
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        collectionTable = collectionName;
        metadataTable = metadataTableOf(collectionName);
        encryptedSupported = currentSchema;
        ensureIndexes(collectionTable);
        prepareStatements(currentSchema);
        // Listen before reading: a change committed after the read reaches the
        // listener, one committed before it is in the rows read.
        auto receiver = std::make_unique<QelvarisNotificationReceiver>(*connection, collectionTable, *this, logger,
                                                                       receiverException, receiverExceptionSet);
        notificationReceiver = std::move(receiver);
        clearPendingLocked();
    }
    if (!loadCollectionMetadata(metadataTable, metadata, currentSchema)) return false;
    const bool encryption = options.encrypt_database.enable_encryption;
    if (metadata.templateSize != 0 && metadata.encrypted != encryption)
        throw std::runtime_error(metadata.encrypted
                                     ? "Error, trying to load encrypted database. Must enable encryption in SDK."
                                     : "Error, trying to load un-encrypted database. Must disable encryption in SDK.");
    const bool result = loadRecords(records, currentSchema);
    launchNotificationHandler();
    return result;
}

bool PostgresDbManager::loadCollectionMetadata(const std::string& table, CollectionMetadataInternal& metadata,
                                               bool currentSchema) {
    metadata = CollectionMetadataInternal();
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionMetadata");
    pqxx::work transaction(db);
    // The first row written: every process reads the same one.
    const pqxx::result rows =
        transaction.exec(std::string("SELECT model_name, model_options, template_size") +
                         (currentSchema ? ", encryption" : "") + " FROM " + qualified(table) + " ORDER BY id LIMIT 1");
    commitIdempotent(transaction);
    if (rows.empty()) return true;
    const pqxx::row row = rows[0];
    const auto size = row["template_size"].as<int32_t>();
    if (size < 0) throw std::runtime_error("Error, collection metadata holds a negative template size");
    metadata.modelName = row["model_name"].as<std::string>();
    metadata.modelOptions = destringifyModelOptions(row["model_options"].as<std::string>());
    metadata.templateSize = static_cast<uint64_t>(size);
    if (currentSchema) metadata.encrypted = row["encryption"].as<bool>();
    return true;
}

std::string PostgresDbManager::readIdentity(const pqxx::field& stored, bool currentSchema) const {
    if (!currentSchema) return stored.as<std::string>();
    const pqxx::binarystring bytes(stored);
    if (!templateCrypto) return bytes.str();
    if (bytes.size() < IV_BYTES)
        throw std::runtime_error("Error: identity is of unexpected size " + std::to_string(bytes.size()) + " bytes");
    std::string identity;
    templateCrypto->decryptBuffer(bytes.data(), bytes.size(), identity);
    return identity;
}

DbManager::Record PostgresDbManager::readRecord(const pqxx::row& row, bool currentSchema) const {
    std::string uuid = row[0].as<std::string>();
    std::string identity = readIdentity(row[1], currentSchema);
    const pqxx::binarystring stored(row[2]);
    if (stored.size() % sizeof(float) != 0) throwTemplateSize(stored.size());
    std::vector<float> featureVector;
    if (templateCrypto) {
        if (stored.size() < IV_BYTES) throwTemplateSize(stored.size());
        templateCrypto->decryptBuffer(stored.data(), stored.size(), featureVector);
    } else {
        featureVector = floatsFromBytes(stored.data(), stored.size());
    }
    return Record(featureVector, identity, uuid);
}

bool PostgresDbManager::loadRecords(std::vector<Record>& records, bool currentSchema) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("loadCollection");
    pqxx::work transaction(db);
    const pqxx::result rows = transaction.exec("SELECT uuid, identity, template FROM " + qualified(collectionTable));
    const std::size_t count = rows.size();
    logger->debug("Loading {} templates from database into memory.", count);
    records.reserve(records.size() + count);
    uint32_t loaded = 0;
    for (const pqxx::row& row : rows) {
        if (++loaded % PROGRESS_INTERVAL == 0) logger->trace("Loaded {} / {} templates.", loaded, count);
        records.push_back(readRecord(row, currentSchema));
    }
    commitIdempotent(transaction);
    return true;
}

bool PostgresDbManager::getCollectionNames(std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionNames");
    pqxx::work transaction(db);
    const pqxx::result rows =
        transaction.exec("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema()");
    commitIdempotent(transaction);
    std::unordered_set<std::string> tables;
    for (const pqxx::row& row : rows) tables.insert(row[0].as<std::string>());
    // A collection is a table beside its metadata table; a metadata table cut to 63 bytes is its own cut name
    // and so never taken for a collection.
    for (const std::string& name : tables) {
        const std::string metadata = metadataTableOf(name);
        if (!isMetadataTable(name) && metadata != name && tables.count(metadata)) names.push_back(name);
    }
    return true;
}

bool PostgresDbManager::countRows(const std::string& select, const std::string& table, uint64_t& count) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionNames");
    pqxx::work transaction(db);
    const pqxx::result rows = transaction.exec(select + qualified(table));
    commitIdempotent(transaction);
    count = rows[0][0].as<uint64_t>();
    return true;
}

bool PostgresDbManager::getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) {
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        requireConnection("getCollectionNames");
    }
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot read collection metadata. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    CollectionMetadataInternal stored;
    if (!loadCollectionMetadata(metadataTableOf(collectionName), stored, currentSchema)) return false;
    if (stored.templateSize == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return true;
    }
    uint64_t identities = 0, faceprints = 0;
    if (!countRows("SELECT COUNT(DISTINCT identity) FROM ", collectionName, identities) ||
        !countRows("SELECT count(*) FROM ", collectionName, faceprints))
        return false;
    metadata.collection_name = collectionName;
    metadata.num_identities = identities;
    metadata.num_faceprints = faceprints;
    metadata.model_name = stored.modelName;
    metadata.model_options = stored.modelOptions;
    metadata.encrypted = stored.encrypted;
    metadata.feature_vector_size_bytes = static_cast<uint16_t>(stored.templateSize);
    return true;
}

bool PostgresDbManager::getCollectionIdentities(const std::string& collectionName,
                                                std::unordered_multimap<std::string, std::string>& identities) {
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        requireConnection("getCollectionIdentities");
    }
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot get identities. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionIdentities");
    pqxx::work transaction(db);
    const pqxx::result rows = transaction.exec("SELECT uuid, identity FROM " + qualified(collectionName));
    identities.reserve(identities.size() + rows.size());
    for (const pqxx::row& row : rows) {
        if (templateCrypto && !currentSchema)
            throw std::runtime_error(
                "Error, encryption is enabled in SDK but trying to access database which uses old schema");
        identities.emplace(readIdentity(row[1], currentSchema), row[0].as<std::string>());
    }
    commitIdempotent(transaction);
    return true;
}

// ---- writes and change notices --------------------------------------------------------

std::string PostgresDbManager::notifyStatement(const std::string& payload) {
    return "NOTIFY " + connection->quote_name(collectionTable) + ", " + connection->quote(payload) + ";";
}

bool PostgresDbManager::runWrite(const std::function<void(pqxx::transaction_base&)>& statements,
                                 const std::function<std::string()>& committed) {
    std::lock_guard<std::mutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("a write");
    if (collectionTable.empty()) throw std::runtime_error("Error, no collection is loaded");
    {
        pqxx::work transaction(db);
        try {
            statements(transaction);
        } catch (const pqxx::broken_connection&) {
            throw;  // the matcher reconnects and retries
        } catch (const pqxx::sql_error& error) {
            logger->warn("{}", error.what());
            return false;
        }
        try {
            transaction.commit();
            return true;
        } catch (const pqxx::in_doubt_error&) {
            // Settled below, once the transaction has let go of the connection.
        }
    }
    replaceConnectionLocked();
    if (committed) {
        pqxx::work transaction(*connection);
        const bool found = !transaction.exec(committed()).empty();
        commitIdempotent(transaction);
        if (found) return true;
    }
    throw pqxx::broken_connection("Connection lost while committing a write");
}

bool PostgresDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuidOut) {
    // A retry keeps the UUID of the first attempt, whose commit may have gone through unseen: then the row is
    // there already and is not written twice.
    const bool retry = !uuidOut.empty();
    if (!retry) uuidOut = generateUUID();
    const std::string uuid = uuidOut;
    const std::vector<float>& vector = faceprint.feature_vector;
    const auto* vectorBytes = reinterpret_cast<const uint8_t*>(vector.data());
    const std::size_t vectorSize = vector.size() * sizeof(float);
    const auto committed = [&] {
        return "SELECT 1 FROM " + qualified(collectionTable) + " WHERE uuid = " + connection->quote(uuid);
    };
    return runWrite(
        [&](pqxx::transaction_base& transaction) {
            if (retry && !transaction.exec(committed()).empty()) return;
            if (templateCrypto) {
                if (!encryptedSupported)
                    throw std::runtime_error(
                        "Unexpected code path reached!. Encryption enabled but using old schema format");
                std::vector<uint8_t> sealedIdentity;
                std::vector<float> sealedTemplate;
                templateCrypto->encryptBuffer(identity, sealedIdentity);
                templateCrypto->encryptBuffer(vector, sealedTemplate);
                transaction.exec_prepared(
                    insertTemplateStatement, uuid, pqxx::binarystring(sealedIdentity.data(), sealedIdentity.size()),
                    faceprint.sdk_version,
                    pqxx::binarystring(sealedTemplate.data(), sealedTemplate.size() * sizeof(float)));
            } else if (encryptedSupported) {
                transaction.exec_prepared(insertTemplateStatement, uuid,
                                          pqxx::binarystring(identity.data(), identity.size()), faceprint.sdk_version,
                                          pqxx::binarystring(vectorBytes, vectorSize));
            } else {
                transaction.exec_prepared(insertTemplateStatement, uuid, identity, faceprint.sdk_version,
                                          pqxx::binarystring(vectorBytes, vectorSize));
            }
            // Receivers read the row itself. An enciphered collection's notice
            // names only the row; otherwise it keeps the form older receivers
            // apply directly.
            transaction.exec(
                notifyStatement(templateCrypto ? getFingerprint() + " " + insertUuidNotice + " " + uuid
                                               : getFingerprint() + " " + insertTemplateStatement + " " + uuid + " " +
                                                     Util::apEncodeToString(vectorBytes, vectorSize) + " " + identity));
        },
        committed);
}

bool PostgresDbManager::removeByUUID(const std::string& uuid) {
    return runWrite([&](pqxx::transaction_base& transaction) {
        transaction.exec_prepared(deleteByUuidStatement, uuid);
        transaction.exec(notifyStatement(getFingerprint() + " " + deleteByUuidStatement + " " + uuid));
    });
}

bool PostgresDbManager::removeByIdentity(const std::string& identity) {
    if (templateCrypto)
        throw std::runtime_error(
            "Cannot use SqliteDbManager::removeByIdentity function with encrypted database, must call "
            "SqliteDbManager::removeByUUID instead");
    return runWrite([&](pqxx::transaction_base& transaction) {
        // Compared as bytes, exactly as the insert stored them.
        if (encryptedSupported)
            transaction.exec_prepared(deleteByIdentityStatement, pqxx::binarystring(identity.data(), identity.size()));
        else
            transaction.exec_prepared(deleteByIdentityStatement, identity);
        transaction.exec(notifyStatement(getFingerprint() + " " + deleteByIdentityStatement + " " + identity));
    });
}

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadataInternal& metadata) {
    return runWrite([&](pqxx::transaction_base& transaction) {
        const std::string size = std::to_string(metadata.templateSize);
        const std::string words = stringifyModelOptions(metadata.modelOptions);
        if (encryptedSupported)
            transaction.exec_prepared(updateMetadataStatement, size, metadata.modelName, words,
                                      metadata.encrypted ? "true" : "false");
        else
            transaction.exec_prepared(updateMetadataStatement, size, metadata.modelName, words);
    });
}

}  // namespace Qelvaris
