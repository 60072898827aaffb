#include "database/postgresDbManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <libpq-fe.h>
#include <pqxx/binarystring>
#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/stream_from>
#include <pqxx/transaction>

#include "database/forkGate.h"
#include "database/rowCheck.h"
#include "util/crypto.h"
#include "util/encoding.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

// PostgreSQL cuts identifiers (table, database and channel names) to this many bytes.
constexpr std::size_t MAX_IDENTIFIER_BYTES = 63;
constexpr uint32_t PROGRESS_INTERVAL = 10000;
constexpr std::size_t IV_BYTES = 16;
// Rows whose tags one statement of an upgrade writes.
constexpr std::size_t RETAG_BATCH = 4096;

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

// Bounds on a silent link: a connection attempt ends after 5 s (the matcher's attempts are 5 s apart), keepalives
// probe a connection that waits for an answer, and tcp_user_timeout ends one whose sent data stays
// unacknowledged. A link that freezes while its kernels still acknowledge is left to the LinkWatchdog. A frozen
// network thus fails a call within the matcher's retry window instead of holding it for the whole freeze. A value
// the connection string gives itself is kept. No limit is put on statements: how long the server may work on one
// (a lock wait, a long removal) is the caller's setting, in `options`, or the server's.
const std::pair<const char*, const char*> LINK_BOUNDS[] = {{"connect_timeout", "5"},  {"keepalives", "1"},
                                                           {"keepalives_idle", "5"},  {"keepalives_interval", "2"},
                                                           {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"}};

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
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        const bool given = option->val && *option->val;
        if (std::strcmp(option->keyword, "dbname") == 0) continue;
        const char* bound = nullptr;
        for (const auto& [key, value] : LINK_BOUNDS)
            if (std::strcmp(option->keyword, key) == 0) bound = value;
        if (given || bound) append(option->keyword, given ? option->val : bound);
    }
    append("dbname", database);
    return conninfo;
}

// One row of a binary COPY as the server sends it: a message per row, the first one preceded by the format's
// header, and a last message that marks the end. Fields are read in order; a message that does not hold what it
// announces throws.
class BinaryCopyRow {
  public:
    BinaryCopyRow(const std::string& message, bool first)
        : at(reinterpret_cast<const uint8_t*>(message.data())), end_(at + message.size()) {
        if (first) {
            static const char signature[] = "PGCOPY\n\377\r\n";
            if (!take(sizeof signature) || std::memcmp(at - sizeof signature, signature, sizeof signature) != 0 ||
                !take(4) || !take(static_cast<std::size_t>(integer(4))))
                throw std::runtime_error("Error, the server's copy of the collection has no valid header");
        }
        fields = static_cast<int16_t>(integer(2));
    }
    // The message that ends the copy.
    bool end() const { return fields == -1; }
    // The next field; an SQL NULL has no data.
    RowCheck::Bytes field() {
        if (fields-- <= 0) throw std::runtime_error("Error, a row of the server's copy lacks a field");
        const auto size = static_cast<int32_t>(integer(4));
        if (size < 0) return {};
        const uint8_t* data = at;
        if (!take(static_cast<std::size_t>(size)))
            throw std::runtime_error("Error, a row of the server's copy is cut short");
        return {data, static_cast<std::size_t>(size)};
    }

  private:
    bool take(std::size_t bytes) {
        if (static_cast<std::size_t>(end_ - at) < bytes) return false;
        at += bytes;
        return true;
    }
    // A big-endian integer of `bytes` bytes, as an unsigned value.
    uint64_t integer(std::size_t bytes) {
        if (!take(bytes)) throw std::runtime_error("Error, a row of the server's copy is cut short");
        uint64_t value = 0;
        for (const uint8_t* byte = at - bytes; byte != at; ++byte) value = value << 8 | *byte;
        return value;
    }

    const uint8_t* at;
    const uint8_t* end_;
    int16_t fields = 0;
};

// Bytes as lower-case hexadecimal digits.
std::string hexOf(const uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

// A bigint field of a binary copy: eight bytes, most significant first.
int64_t bigint(RowCheck::Bytes field) {
    if (field.size != sizeof(uint64_t)) throw std::runtime_error("Error, a row id of unexpected size");
    uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(uint64_t); ++i) value = value << 8 | field.data[i];
    return static_cast<int64_t>(value);
}

// What the library's table stream takes as a table name, so that it copies a query out in binary. The stream
// appends its own " TO STDOUT" to "COPY <name>"; the statement is written whole here, and that is left as a
// comment.
std::string copyOut(const std::string& query) { return "(" + query + ") TO STDOUT (FORMAT binary) --"; }

// The client library reports a link that breaks during a copy (the server's end closed, the watchdog's cut) as a
// failure of the copy: it is a lost connection like any other, which the matcher reconnects and retries.
[[noreturn]] void rethrowCopyFailure(pqxx::transaction_base& transaction) {
    try {
        throw;
    } catch (const pqxx::sql_error&) {
        throw;
    } catch (const pqxx::broken_connection&) {
        throw;
    } catch (const pqxx::failure& error) {
        if (!transaction.conn().is_open()) throw pqxx::broken_connection(error.what());
        throw;
    }
}

// The next message of a copy out; false after the last one.
bool readCopyLine(pqxx::transaction_base& transaction, pqxx::stream_from& stream, std::string& message) {
    try {
        return stream.get_raw_line(message);
    } catch (...) {
        rethrowCopyFailure(transaction);
    }
}

void endCopy(pqxx::transaction_base& transaction, pqxx::stream_from& stream) {
    try {
        stream.complete();
    } catch (...) {
        rethrowCopyFailure(transaction);
    }
}

// A schema change or write that the role's rights or a read-only server refuse.
bool isRefused(const pqxx::sql_error& error) {
    // The client library gives the state only to the errors it has no class of its own for.
    const std::string& state = error.sqlstate();
    return dynamic_cast<const pqxx::insufficient_privilege*>(&error) || state == "42501" || state == "25006";
}

// Another session created the same database or tables at the same moment.
bool isConcurrentCreation(const pqxx::sql_error& error) {
    const std::string& state = error.sqlstate();
    return state == "42P04" || state == "42P07" || state == "23505";
}

// A write's statement or commit that the server answered with an error of its own: refused (the role's rights, a
// read-only server), cancelled by the caller's own time limit, or not carried out (a full disk). The transaction is
// rolled back, so nothing of it stays: the write fails with its error code, the server's message logged. False for
// a session the server ended, which the matcher reconnects and retries instead (as it does a conflict that a new
// attempt settles, which the client library throws as another class).
bool isFailedWrite(const pqxx::sql_error& error) { return !FollowedStore::sessionEnded(error); }

// The store's side of the error rule: what the client library throws when the database cannot be reached, or
// for a conflict that a new attempt settles (a deadlock, a serialization failure), leaves the store as
// DatabaseUnreachable; its other errors (a statement the caller's own time limit cancelled among them) as
// std::runtime_error with the same message; anything else as it is.
[[noreturn]] void rethrowStoreNeutral() {
    try {
        throw;
    } catch (const pqxx::broken_connection& error) {
        throw DatabaseUnreachable(error.what());
    } catch (const pqxx::in_doubt_error& error) {
        throw DatabaseUnreachable(error.what());
    } catch (const pqxx::transaction_rollback& error) {
        throw DatabaseUnreachable(error.what());
    } catch (const pqxx::sql_error& error) {
        // The server ending the session (a fast restart, an administrator's termination) loses the connection.
        if (FollowedStore::sessionEnded(error)) throw DatabaseUnreachable(error.what());
        throw std::runtime_error(error.what());
    } catch (const pqxx::pqxx_exception& error) {
        throw std::runtime_error(error.base().what());
    }
}

// The stores of the process, for what a forked child must do to them before anything else runs in it.
using LiveStores = ForkRegistry<PostgresDbManager, 0, PostgresFollower::resetSharedAfterFork>;

}  // namespace

// Python's multiprocessing forks by default: the child inherits the store with the parent's connections, whose
// sockets the two processes then share. Whatever the child sent on them (a statement, or the Terminate message that
// finishing a connection sends) would reach the parent's sessions. The fork comes between collection calls (see
// ForkGate), but the follower's round may have a transaction open on the connection then, and its position may
// have moved past rows it had not yet handed to the matcher. So the child abandons what it inherited, unused and
// never finished: the connection (its socket pointed at /dev/null first, should anything still write to it), its
// listener and its watch are left allocated, and the follower forgets where it stood. The child's first call finds
// no connection, as after an outage that outlasted the retries (the matcher's own fork handler sees to that),
// opens one of its own and reads the collection again. The parent's sockets and sessions are left as they are.
// The locks that other threads of the parent held at the fork are let go (those threads are not in the child),
// and the follower's thread is forgotten unjoined.
void PostgresDbManager::abandonAfterFork() {
    storeMutex.resetAfterFork();
    follower->abandonAfterFork();
    if (connection && connection->sock() >= 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, connection->sock());
            close(null);
        }
    }
    static_cast<void>(notificationReceiver.release());
    static_cast<void>(connectionWatch.release());
    static_cast<void>(connection.release());
    collectionTable.clear();
    metadataTable.clear();
    statementsPrepared = false;
}

// Opens a connection that stays broken once broken: the library would
// otherwise reopen it silently at its next use, behind the back of the
// reconnect-and-reload of the matcher and of the follower.
std::unique_ptr<pqxx::connection> PostgresDbManager::openConnection(const std::string& conninfo) {
    auto connection = std::make_unique<pqxx::connection>(linkConninfo(conninfo));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return connection;
}

std::string PostgresDbManager::sessionConninfo(const pqxx::connection& db, const std::string& conninfo) {
    // The server the session is on, not the list it was picked from: its host (the name that authentication and
    // TLS check), its port, and the address its socket is connected to.
    auto& live = const_cast<pqxx::connection&>(db);
    std::string pinned = linkConninfo(conninfo);
    const auto append = [&pinned](const char* key, const std::string& value) {
        pinned += std::string(" ") + key + "='";
        for (char c : value) {
            if (c == '\'' || c == '\\') pinned += '\\';
            pinned += c;
        }
        pinned += "'";
    };
    try {
        const char* host = live.hostname();
        const char* port = live.port();
        if (host && *host) append("host", host);
        if (port && *port) append("port", port);
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        char address[INET6_ADDRSTRLEN] = "";
        if (getpeername(db.sock(), reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
            if (peer.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, address, sizeof address);
            else if (peer.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, address, sizeof address);
        }
        // libpq takes the last value of a repeated key; an address given with one host only.
        append("hostaddr", address);
    } catch (const std::exception&) {
        // A connection already lost: its watch never finds it busy and silent.
    }
    return pinned;
}

std::string PostgresDbManager::linkConninfo(const std::string& conninfo) {
    const ConninfoOptions options = parseConninfo(conninfo);
    return withDatabase(options, databaseOf(options));
}

PostgresDbManager::PostgresDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options,
                                     const InternalConfig& internalConfig, std::chrono::milliseconds silenceLimit)
    : DbManager(std::move(logger), options), silenceLimit(silenceLimit), internalConfig(internalConfig) {
    fingerprintPrefix = generateUUID() + "-";
    follower = std::make_unique<PostgresFollower>(*this, this->logger, internalConfig);
    LiveStores::add(this);
}

PostgresDbManager::~PostgresDbManager() {
    LiveStores::remove(this);
    follower->stop();
    // Close the connection before dropping the receiver: the server forgets a closed session's LISTENs, and a
    // receiver dropped from an open connection would send UNLISTEN, which at process exit runs after parts of
    // the client library are already gone.
    connectionWatch.reset();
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
    std::lock_guard<StoreMutex> lock(storeMutex);
    if (this->connectionString.empty()) return false;
    connectionString = this->connectionString;
    return true;
}

bool PostgresDbManager::createConnection(const std::string& connectionString) try {
    follower->stop();
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        notificationReceiver.reset();
        adoptConnectionLocked(nullptr);
        collectionTable.clear();
        metadataTable.clear();
        this->connectionString.clear();
        follower->clearPendingLocked();
    }

    const std::string database = parseConnectionString(connectionString);
    if (hasUppercase(database)) {
        logger->error("Database name must be all lowercase");
        return false;
    }
    if (database.size() > MAX_IDENTIFIER_BYTES) {
        logger->error("Database name must be at most {} bytes long", MAX_IDENTIFIER_BYTES);
        return false;
    }

    bool reconnecting;
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        reconnecting = !heldCluster.empty() && heldClusterConninfo == connectionString;
    }
    // Connecting again to the database of the records held creates nothing: the server reached may be another one.
    if (!internalConfig.hostedDatabase && !reconnecting)
        ensureDatabase(withDatabase(parseConninfo(connectionString), "template1"), database);

    std::unique_ptr<pqxx::connection> opened = openConnection(connectionString);
    requireWritableServer(*opened);
    std::lock_guard<StoreMutex> lock(storeMutex);
    requireHeldCluster(*opened, connectionString);
    refusedCluster.clear();
    adoptConnectionLocked(std::move(opened), connectionString);
    statementsPrepared = false;
    this->connectionString = connectionString;
    return true;
} catch (...) {
    rethrowStoreNeutral();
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
    const auto watch = watchOf(*server, template1);
    if (doesDatabaseExist(*server, databaseName)) return;
    requireWritableServer(*server);
    createDatabase(*server, databaseName);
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
    std::lock_guard<StoreMutex> lock(storeMutex);
    return connection != nullptr;
}

bool PostgresDbManager::isCollectionInitialized() {
    std::lock_guard<StoreMutex> lock(storeMutex);
    return !collectionTable.empty();
}

void PostgresDbManager::registerMatcher(CollectionMatcher* matcher) { follower->setMatcher(matcher); }

std::string PostgresDbManager::identityOf(pqxx::connection& db) {
    // The running server is told by its cluster's system identifier and the moment it started (in microseconds,
    // whatever the session's time zone), the database by its name: the same database reached through another host
    // name, address, socket or parameter list gives the same text. A cluster made from a copy of another one (a
    // base backup, a promoted replica) shares its system identifier but started at another moment, and so is
    // another database.
    pqxx::work transaction(db);
    const pqxx::row row = transaction.exec1(
        "SELECT current_database(), (SELECT system_identifier FROM pg_catalog.pg_control_system()), (extract(epoch "
        "FROM pg_catalog.pg_postmaster_start_time()) * 1000000)::bigint");
    commitIdempotent(transaction);
    return "postgresql " + row[1].as<std::string>() + " " + row[2].as<std::string>() + " " + row[0].as<std::string>();
}

std::string PostgresDbManager::databaseReached(const std::string& connectionString) {
    std::unique_ptr<pqxx::connection> other;
    try {
        other = openConnection(connectionString);
    } catch (const std::exception& error) {
        // Not another database: one that cannot be told now.
        throw DatabaseUnreachable(std::string("Error: the database server of the connection string cannot be "
                                              "reached to compare it with the one connected: ") +
                                  error.what());
    }
    try {
        const auto watch = watchOf(*other, connectionString);
        return identityOf(*other);
    } catch (const std::exception&) {
        return {};  // its identity cannot be read: no database the store is known to be connected to
    }
}

std::string PostgresDbManager::connectedDatabase() {
    std::lock_guard<StoreMutex> lock(storeMutex);
    if (!connection) return {};
    try {
        return identityOf(*connection);
    } catch (const std::exception&) {
        // The held connection is broken (a restart, say): compared on a new one, which must reach the same
        // cluster and database, rather than read as none.
    }
    try {
        replaceConnectionLocked();
        return identityOf(*connection);
    } catch (const std::exception& error) {
        throw DatabaseUnreachable(std::string("Error: the database this process is connected to cannot be reached "
                                              "to compare it with another connection string: ") +
                                  error.what());
    }
}

std::string PostgresDbManager::clusterOf(pqxx::connection& db) {
    // The cluster's system identifier, which a restart and a promoted standby keep, and the database's name.
    try {
        pqxx::nontransaction transaction(db);
        const pqxx::row row = transaction.exec1(
            "SELECT current_database(), (SELECT system_identifier FROM pg_catalog.pg_control_system())::text");
        return "cluster " + row[1].as<std::string>() + ", database \"" + row[0].as<std::string>() + "\"";
    } catch (const pqxx::sql_error& error) {
        if (FollowedStore::sessionEnded(error)) throw;
        return {};  // the role may not read it: not compared
    }
}

void PostgresDbManager::requireWritableServer(pqxx::connection& db) {
    pqxx::nontransaction transaction(db);
    if (transaction.exec1("SELECT pg_catalog.pg_is_in_recovery()")[0].as<bool>())
        // Unreachable for this store's purpose: a standby promoted meanwhile is taken at a later attempt.
        throw DatabaseUnreachable(
            "Error: the database server is read-only (a standby in recovery); connect to the primary server");
}

void PostgresDbManager::requireHeldCluster(pqxx::connection& db, const std::string& conninfo) {
    if (heldCluster.empty() || conninfo != heldClusterConninfo) return;
    const std::string reached = clusterOf(db);
    if (reached.empty() || reached == heldCluster) return;
    // Told once per server met, however many attempts meet it.
    if (reached != refusedCluster)
        logger->error(
            "The server reached on reconnecting is another database ({}) than the one this process holds records "
            "of ({}): it is taken as unreachable",
            reached, heldCluster);
    refusedCluster = reached;
    throw DatabaseUnreachable("Error: the server reached is another database (" + reached + ") than the one held (" +
                              heldCluster + ")");
}

std::string PostgresDbManager::qualified(const std::string& table) const { return connection->quote_name(table); }

std::unordered_map<std::string, std::string> PostgresDbManager::columnsOf(pqxx::transaction_base& transaction,
                                                                          const std::string& table) {
    const pqxx::result rows = transaction.exec_params(
        "SELECT attname, format_type(atttypid, NULL) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass($1) "
        "AND attnum > 0 AND NOT attisdropped",
        qualified(table));
    std::unordered_map<std::string, std::string> columns;
    for (const pqxx::row& row : rows) columns.emplace(row[0].as<std::string>(), row[1].as<std::string>());
    return columns;
}

std::string PostgresDbManager::placeOf(const std::string& table) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::work transaction(requireConnection("a collection"));
    const pqxx::row row = transaction.exec_params1(
        "SELECT current_database() || ' ' || (SELECT n.nspname FROM pg_catalog.pg_class c JOIN "
        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass($1))",
        qualified(table));
    commitIdempotent(transaction);
    return (row[0].is_null() ? "" : row[0].as<std::string>()) + "." + table;
}

std::string PostgresDbManager::metadataTableOf(const std::string& collection) {
    std::string name = metadataTableName(collection);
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
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("doesCollectionExist");
    pqxx::work transaction(db);
    // The name resolves as every statement resolves it: through the connection's search path.
    const pqxx::row row = transaction.exec_params1(
        "SELECT EXISTS (SELECT FROM pg_catalog.pg_class WHERE oid = to_regclass($1) AND relkind IN ('r', 'p'))",
        db.quote_name(name));
    commitIdempotent(transaction);
    return row[0].as<bool>();
}

bool PostgresDbManager::createCollection(CollectionMetadataInternal& metadata, const std::string& collectionName) try {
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
        std::lock_guard<StoreMutex> lock(storeMutex);
        pqxx::connection& db = requireConnection("createCollection");
        // Both tables or neither.
        pqxx::work transaction(db);
        transaction.exec("CREATE TABLE IF NOT EXISTS " + qualified(metadataTableOf(collectionName)) +
                         "( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT "
                         "NULL,model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL,key_check bytea)");
        transaction.exec("CREATE TABLE IF NOT EXISTS " + qualified(collectionName) +
                         "( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,sdk_version "
                         "TEXT,template bytea NOT NULL,mac bytea)");
        if (templateCrypto) writeKeyCheck(transaction, metadataTableOf(collectionName), newCollectionId());
        commitIdempotent(transaction);
        ensureIndexes(collectionName);
    } catch (const pqxx::sql_error& error) {
        // Another process created the collection meanwhile.
        if (isConcurrentCreation(error)) return doesCollectionExist(collectionName);
        if (!isFailedWrite(error)) throw;
        logger->warn("{}", error.what());
        return false;
    }
    return true;
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::deleteCollection(const std::string& collectionName) try {
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot delete collection. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    bool current;
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        current = collectionName == collectionTable;
    }
    forgetAuthenticated(placeOf(collectionName));
    if (current) {
        follower->stop();
        std::lock_guard<StoreMutex> lock(storeMutex);
        notificationReceiver.reset();
        collectionTable.clear();
        metadataTable.clear();
        heldCluster.clear();
        follower->forgetLocked();
    }
    try {
        return dropCollectionTables(collectionName);
    } catch (const pqxx::sql_error& error) {
        if (!isFailedWrite(error)) throw;
        logger->warn("{}", error.what());
        return false;
    }
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::dropCollectionTables(const std::string& name) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("deleteCollection");
    pqxx::work transaction(db);
    transaction.exec("DROP TABLE IF EXISTS " + qualified(name));
    transaction.exec("DROP TABLE IF EXISTS " + qualified(metadataTableOf(name)));
    commitIdempotent(transaction);
    return true;
}

bool PostgresDbManager::checkEncryptedSupported(const std::string& table, bool& currentSchema) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::work transaction(requireConnection("loadCollection"));
    const std::unordered_map<std::string, std::string> columns = columnsOf(transaction, table);
    commitIdempotent(transaction);
    const auto identity = columns.find("identity");
    if (identity == columns.end()) throw std::runtime_error("Error, table \"" + table + "\" is not a collection table");
    currentSchema = identity->second == "bytea";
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
    connection->prepare(
        insertTemplateStatement,
        templateCrypto && currentSchema
            ? "INSERT INTO " + table + " (uuid, identity, sdk_version, template, mac) VALUES ($1, $2, $3, $4, $5)"
            : "INSERT INTO " + table + " (uuid, identity, sdk_version, template) VALUES ($1, $2, $3, $4)");
    connection->prepare(deleteByUuidStatement, "DELETE FROM " + table + " WHERE uuid = $1");
    connection->prepare(deleteByIdentityStatement, "DELETE FROM " + table + " WHERE identity = $1 RETURNING uuid");
    const std::string metadataColumns =
        currentSchema ? " (template_size, model_name, model_options, encryption) VALUES ($1, $2, $3, $4)"
                      : " (template_size, model_name, model_options) VALUES ($1, $2, $3)";
    connection->prepare(updateMetadataStatement, "INSERT INTO " + metadata + metadataColumns);
}

// ---- loading and reads -------------------------------------------------------------

bool PostgresDbManager::loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata,
                                       const std::string& collectionName) try {
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot load collection. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    follower->stop();
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        collectionTable = collectionName;
        metadataTable = metadataTableOf(collectionName);
        encryptedSupported = currentSchema;
        ensureIndexes(collectionTable);
        tagColumns = false;
        if (templateCrypto && currentSchema && !addMissingColumns())
            logger->warn(
                "Collection \"{}\" is read in the layout of an earlier version: the connection's role may not add "
                "its authentication columns; it takes them at the first write that can",
                collectionTable);
        prepareStatements(currentSchema);
        // Listen before reading: a change committed after the read reaches the
        // follower, one committed before it is in the rows read.
        auto receiver = std::make_unique<QelvarisNotificationReceiver>(*connection, collectionTable, *this, logger,
                                                                       receiverException, receiverExceptionSet);
        notificationReceiver = std::move(receiver);
        follower->beginLocked(*connection);
    }
    if (!loadCollectionMetadata(metadataTable, metadata, currentSchema)) return false;
    std::vector<uint8_t> storedKeyCheck;
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        pqxx::work transaction(requireConnection("loadCollection"));
        storedKeyCheck = readKeyCheck(transaction, metadataTable);
        commitIdempotent(transaction);
    }
    refuseEncryptionMismatch(metadata, !storedKeyCheck.empty());
    const bool result = loadRecords(sink, metadata, currentSchema, storedKeyCheck);
    {
        // The records now held come from this cluster and database: every reconnection must reach it again.
        std::lock_guard<StoreMutex> lock(storeMutex);
        heldCluster = clusterOf(requireConnection("loadCollection"));
        heldClusterConninfo = connectionString;
    }
    follower->start();
    return result;
} catch (...) {
    // A load that failed (a collection now under another key, a connection lost while reading) leaves no
    // position to take up: the collection is loaded again, and the load says what is wrong, rather than followed
    // from a table whose records were never read.
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        follower->forgetLocked();
    }
    rethrowStoreNeutral();
}

bool PostgresDbManager::resumeCollection(const std::string& collectionName) try {
    std::string tableOid;
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        if (!connection || !follower->resumableLocked(collectionName, connectionString, tableOid)) return false;
    }
    if (!acceptCollectionName(collectionName, false) || !doesCollectionExist(collectionName)) return false;
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        pqxx::work transaction(*connection);
        const pqxx::row table =
            transaction.exec_params1("SELECT to_regclass($1)::oid::text", qualified(collectionName));
        commitIdempotent(transaction);
        if (table[0].is_null() || table[0].as<std::string>() != tableOid) return false;
        collectionTable = collectionName;
        metadataTable = metadataTableOf(collectionName);
        encryptedSupported = currentSchema;
        prepareStatements(currentSchema);
        notificationReceiver = std::make_unique<QelvarisNotificationReceiver>(
            *connection, collectionTable, *this, logger, receiverException, receiverExceptionSet);
        // Removals announced while no session listened are found by comparing UUIDs with the table.
        follower->connectionReplacedLocked();
    }
    logger->info("Collection \"{}\" taken up again from where its changes were read", collectionName);
    follower->start();
    return true;
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::loadCollectionMetadata(const std::string& table, CollectionMetadataInternal& metadata,
                                               bool currentSchema) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::work transaction(requireConnection("getCollectionMetadata"));
    metadata = readMetadataRecord(transaction, table, currentSchema);
    commitIdempotent(transaction);
    return true;
}

DbManager::CollectionMetadataInternal PostgresDbManager::readMetadataRecord(pqxx::transaction_base& transaction,
                                                                            const std::string& table,
                                                                            bool withEncryption, bool* found) {
    const pqxx::result rows = transaction.exec(metadataRecordQuery(qualified(table), withEncryption, "id"));
    if (found) *found = !rows.empty();
    if (rows.empty()) return {};
    const pqxx::row row = rows[0];
    return metadataRecord(row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<int64_t>(),
                          withEncryption && row[3].as<bool>());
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

RowCheck::StoredRow PostgresDbManager::storedRow(const pqxx::row& row, bool currentSchema,
                                                 std::vector<pqxx::binarystring>& bytes) const {
    // The bytes stay in `bytes` for as long as the row check needs them.
    bytes.clear();
    bytes.reserve(3);
    const auto view = [](const pqxx::binarystring& value) { return RowCheck::Bytes{value.data(), value.size()}; };
    RowCheck::StoredRow stored;
    stored.uuid = row[0].c_str();
    if (currentSchema) {
        stored.identity = view(bytes.emplace_back(row[1]));
    } else {
        stored.identity = {reinterpret_cast<const uint8_t*>(row[1].c_str()), row[1].size()};
    }
    stored.featureVector = view(bytes.emplace_back(row[2]));
    if (row.size() > 3 && !row[3].is_null()) stored.tag = view(bytes.emplace_back(row[3]));
    return stored;
}

std::string PostgresDbManager::rowColumns() const {
    if (!templateCrypto) return "uuid, identity, template";
    return tagColumns ? "uuid, identity, template, mac" : "uuid, identity, template, NULL::bytea";
}

void PostgresDbManager::requireEncryptionSupported(bool currentSchema) const {
    if (templateCrypto && !currentSchema)
        throw std::runtime_error(
            "Error, encryption is enabled in SDK but trying to access database which uses old schema");
}

std::vector<uint8_t> PostgresDbManager::readKeyCheck(pqxx::transaction_base& transaction,
                                                     const std::string& metadataName) {
    if (!templateCrypto) return {};
    if (metadataName == metadataTable ? !tagColumns : !columnsOf(transaction, metadataName).count("key_check"))
        return {};
    const pqxx::result rows = transaction.exec("SELECT key_check FROM " + qualified(metadataName) +
                                               " WHERE key_check IS NOT NULL ORDER BY id LIMIT 1");
    if (rows.empty()) return {};
    const pqxx::binarystring value(rows[0][0]);
    std::vector<uint8_t> stored(value.data(), value.data() + value.size());
    if (stored.empty()) stored.push_back(0);  // still a key check, of no key
    return stored;
}

void PostgresDbManager::writeKeyCheck(pqxx::transaction_base& transaction, const std::string& metadataName,
                                      const std::string& id) {
    // On the metadata record when there is one; otherwise as a record of the metadata held (a collection whose
    // record was removed while loaded), or one whose template size is not fixed yet, which the first enrolment
    // fixes in place.
    const std::vector<uint8_t> value = keyCheck(id);
    const std::string table = qualified(metadataName);
    const pqxx::binarystring bytes(value.data(), value.size());
    const pqxx::result updated = transaction.exec_params(
        "UPDATE " + table + " SET key_check = $1 WHERE id = (SELECT id FROM " + table + metadataRecordOrder("id") + ")",
        bytes);
    if (updated.affected_rows() > 0) return;
    const CollectionMetadataInternal& held =
        metadataName == metadataTable ? heldMetadata : CollectionMetadataInternal();
    transaction.exec_params("INSERT INTO " + table +
                                " (template_size, model_name, model_options, encryption, key_check) VALUES ($1, $2, "
                                "$3, true, $4)",
                            held.templateSize, held.modelName, stringifyModelOptions(held.modelOptions), bytes);
}

void PostgresDbManager::addMissingColumns(pqxx::transaction_base& transaction) {
    // Tables made before rows were authenticated lack the columns. They are looked up in the catalogue and added
    // only when missing: the change takes the table's strongest lock and needs its owner's rights.
    if (!columnsOf(transaction, collectionTable).count("mac"))
        transaction.exec("ALTER TABLE " + qualified(collectionTable) + " ADD COLUMN IF NOT EXISTS mac bytea");
    if (!columnsOf(transaction, metadataTable).count("key_check"))
        transaction.exec("ALTER TABLE " + qualified(metadataTable) + " ADD COLUMN IF NOT EXISTS key_check bytea");
    tagColumns = true;
}

bool PostgresDbManager::addMissingColumns() {
    try {
        pqxx::work transaction(*connection);
        addMissingColumns(transaction);
        commitIdempotent(transaction);
        return true;
    } catch (const pqxx::sql_error& error) {
        tagColumns = false;
        if (!isRefused(error)) throw;
        return false;
    }
}

int64_t PostgresDbManager::readRows(pqxx::transaction_base& transaction, RecordSink& sink, RowCheck& check,
                                    std::size_t& count) {
    const std::string table = qualified(collectionTable);
    const auto expected = transaction.exec("SELECT count(*) FROM " + table)[0][0].as<std::size_t>();
    logger->debug("Loading {} templates from database into memory.", expected);
    sink.expect(expected);
    // The rows come as the server's binary copy of the query, one message per row, each checked and handed on
    // as it arrives: the client never holds more than a row, and nothing needs unescaping.
    pqxx::stream_from rows(transaction, copyOut("SELECT id, " + rowColumns() + " FROM " + table + " ORDER BY id"));
    RowCheck::StoredRow stored;
    count = 0;
    int64_t lastId = 0;
    std::string message;
    for (bool first = true; readCopyLine(transaction, rows, message); first = false) {
        BinaryCopyRow row(message, first);
        if (row.end()) continue;  // the trailer
        if (++count % PROGRESS_INTERVAL == 0) logger->trace("Loaded {} / {} templates.", count, expected);
        const RowCheck::Bytes id = row.field();
        lastId = bigint(id);
        const RowCheck::Bytes uuid = row.field();
        stored.uuid.assign(reinterpret_cast<const char*>(uuid.data), uuid.size);
        stored.identity = row.field();
        stored.featureVector = row.field();
        stored.tag = templateCrypto ? row.field() : RowCheck::Bytes{};
        check.load(stored, sink);
    }
    endCopy(transaction, rows);
    check.finishLoad();
    return lastId;
}

// The key check steps of the current collection inside `transaction`.
class PostgresDbManager::StoreKeySteps : public DbManager::KeySteps {
  public:
    StoreKeySteps(PostgresDbManager& store, pqxx::transaction_base& transaction)
        : KeySteps(store.collectionTable), store(store), transaction(transaction) {}

    bool readId(std::string& id, bool& hasKeyCheck) override {
        const std::vector<uint8_t> stored = store.readKeyCheck(transaction, store.metadataTable);
        id = store.collectionIdOf(stored, table);
        hasKeyCheck = !stored.empty();
        return true;
    }
    bool readRecord(CollectionMetadataInternal& metadata) override {
        metadata = store.readMetadataRecord(transaction, store.metadataTable, store.encryptedSupported);
        return true;
    }
    bool anyTagged(bool& tagged) override {
        tagged =
            !transaction.exec("SELECT 1 FROM " + store.qualified(table) + " WHERE mac IS NOT NULL LIMIT 1").empty();
        return true;
    }
    bool readRows(RowCheck& check, std::size_t& rows) override {
        RecordVisitor ignored([](const Record&) {});
        store.readRows(transaction, ignored, check, rows);
        return true;
    }
    bool writeUpgrade(const std::string& id, const RowCheck& check) override {
        store.writeKeyCheck(transaction, store.metadataTable, id);
        // A few thousand rows a statement: a collection of a million rows takes its tags in some hundred
        // statements, while the metadata table stays taken.
        const auto& retag = check.retag();
        for (std::size_t begin = 0; begin < retag.size(); begin += RETAG_BATCH) {
            std::string values;
            for (std::size_t i = begin; i < std::min(retag.size(), begin + RETAG_BATCH); ++i)
                values += std::string(i == begin ? "(" : ", (") + transaction.quote(retag[i].first) + ", decode('" +
                          hexOf(retag[i].second.data(), retag[i].second.size()) + "', 'hex'))";
            transaction.exec("UPDATE " + store.qualified(table) + " AS t SET mac = v.mac FROM (VALUES " + values +
                             ") AS v (uuid, mac) WHERE t.uuid = v.uuid");
        }
        return true;
    }
    bool restoreKeyCheck() override {
        store.lockMetadataTable(transaction);
        store.writeKeyCheck(transaction, store.metadataTable, store.collectionId);
        return true;
    }
    bool upgradeForWrite(std::string& id) override {
        id = store.upgradeKey(transaction, store.readMetadataRecord(transaction, store.metadataTable, true), true);
        return true;
    }
    bool keyCheckUnwritable() override {
        throw std::runtime_error("Error, the key of collection \"" + table + "\" is not proven");
    }

  private:
    PostgresDbManager& store;
    pqxx::transaction_base& transaction;
};

void PostgresDbManager::lockMetadataTable(pqxx::transaction_base& transaction) {
    transaction.exec("LOCK TABLE " + qualified(metadataTable) + " IN SHARE ROW EXCLUSIVE MODE");
}

std::string PostgresDbManager::upgradeKey(pqxx::transaction_base& transaction,
                                          const CollectionMetadataInternal& metadata, bool proveKey) {
    // The metadata table is taken for the rest of the transaction, so that two processes that upgrade at once, or
    // prove different keys, take turns, and the second meets the first one's key check.
    lockMetadataTable(transaction);
    StoreKeySteps steps(*this, transaction);
    std::string id;
    DbManager::upgradeKey(steps, metadata, proveKey, id);
    return id;
}

std::string PostgresDbManager::requireKeyForWrite(pqxx::transaction_base& transaction) {
    if (templateCrypto) {
        requireEncryptionSupported(encryptedSupported);
        // An older collection that this process could not upgrade at its load takes its columns now, or the write
        // fails on the role's rights (then `tagColumns` is set again at the next load).
        if (!tagColumns) addMissingColumns(transaction);
    }
    StoreKeySteps steps(*this, transaction);
    std::string id;
    DbManager::requireKeyForWrite(steps, id);
    return id;
}

std::string PostgresDbManager::followedCollectionId(pqxx::transaction_base& transaction) {
    // The id of the key check as stored: another process may have upgraded the collection since it was loaded.
    // Without one, the id held: a collection held with its id never reads as one without.
    const std::string stored = collectionIdOf(readKeyCheck(transaction, metadataTable), collectionTable);
    return stored.empty() ? collectionId : stored;
}

bool PostgresDbManager::loadRecords(RecordSink& sink, const CollectionMetadataInternal& metadata, bool currentSchema,
                                    const std::vector<uint8_t>& storedKeyCheck) {
    requireEncryptionSupported(currentSchema);
    std::string id = templateCrypto ? collectionIdOf(storedKeyCheck, collectionTable) : std::string();
    const std::string place = templateCrypto ? placeOf(collectionTable) : std::string();
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("loadCollection");
    if (templateCrypto && tagsBindName(id)) {
        if (id.empty()) refuseLostKeyCheck(place, collectionTable);
        // A collection of an earlier version takes its id now when its rows read under this key (and the role may
        // write it); otherwise it is read as it is.
        if (tagColumns) {
            try {
                pqxx::work transaction(db);
                std::string upgraded = upgradeKey(transaction, metadata, false);
                commitIdempotent(transaction);
                if (!upgraded.empty()) id = std::move(upgraded);
            } catch (const pqxx::sql_error& error) {
                if (!isRefused(error)) throw;
                logger->warn("Collection \"{}\" is read without its id: the connection's role may not write it ({})",
                             collectionTable, error.what());
            }
        }
    }
    pqxx::work transaction(db);
    bool requireTag = !id.empty() || !storedKeyCheck.empty();
    if (templateCrypto && !requireTag && tagColumns)
        requireTag =
            !transaction.exec("SELECT 1 FROM " + qualified(collectionTable) + " WHERE mac IS NOT NULL LIMIT 1").empty();
    // Once the key is proven, or once any row carries a tag, a row without one is no row of this key.
    RowCheck check = rowCheck(collectionTable, id, metadata, requireTag);
    std::size_t rows = 0;
    readRows(transaction, sink, check, rows);
    // A collection of an earlier version that could not take its id yet: its rows must still read under this key.
    if (templateCrypto && id.empty() && storedKeyCheck.empty()) keyProven(check, rows, false, collectionTable);
    commitIdempotent(transaction);
    collectionId = id;
    heldMetadata = metadata;
    if (!id.empty()) rememberAuthenticated(place);
    return true;
}

bool PostgresDbManager::getCollectionNames(std::vector<std::string>& names) try {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionNames");
    pqxx::work transaction(db);
    // The tables that an unqualified name reaches through the search path, as every statement reaches them.
    const pqxx::result rows = transaction.exec(
        "SELECT relname FROM pg_catalog.pg_class WHERE relkind IN ('r', 'p') AND relnamespace NOT IN "
        "('pg_catalog'::regnamespace, 'information_schema'::regnamespace) AND pg_catalog.pg_table_is_visible(oid)");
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
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::countRows(const std::string& select, const std::string& table, uint64_t& count) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionNames");
    pqxx::work transaction(db);
    const pqxx::result rows = transaction.exec(select + qualified(table));
    commitIdempotent(transaction);
    count = rows[0][0].as<uint64_t>();
    return true;
}

bool PostgresDbManager::getCollectionMetadata(const std::string& collectionName, CollectionMetadata& metadata) try {
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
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
    if (templateCrypto && currentSchema) {
        // The key is proven first, as a load proves it: counts deciphered under another key are noise.
        std::lock_guard<StoreMutex> lock(storeMutex);
        pqxx::work transaction(requireConnection("getCollectionMetadata"));
        const std::string metadataName = metadataTableOf(collectionName);
        if (columnsOf(transaction, metadataName).count("key_check"))
            collectionIdOf(readKeyCheck(transaction, metadataName), collectionName);
        commitIdempotent(transaction);
    }
    if (stored.templateSize == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return true;
    }
    uint64_t identities = 0, faceprints = 0;
    if (stored.encrypted && templateCrypto && currentSchema) {
        // Enciphered identities differ even when their identities are one: they are counted deciphered, read on a
        // connection of their own.
        std::string conninfo;
        {
            std::lock_guard<StoreMutex> lock(storeMutex);
            conninfo = connectionString;
        }
        SealedIdentities sealed;
        scanIdentities(conninfo, collectionName, 0,
                       [&sealed](int64_t row, const uint8_t* data, std::size_t size) { sealed.add(row, data, size); });
        identities = distinctIdentities(sealed);
    } else if (!countRows("SELECT COUNT(DISTINCT identity) FROM ", collectionName, identities)) {
        return false;
    }
    if (!countRows("SELECT count(*) FROM ", collectionName, faceprints)) return false;
    metadata.collection_name = collectionName;
    metadata.num_identities = identities;
    metadata.num_faceprints = faceprints;
    metadata.model_name = stored.modelName;
    metadata.model_options = stored.modelOptions;
    metadata.encrypted = stored.encrypted;
    metadata.feature_vector_size_bytes = static_cast<uint16_t>(stored.templateSize);
    return true;
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::getCollectionIdentities(const std::string& collectionName,
                                                std::unordered_multimap<std::string, std::string>& identities) try {
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        requireConnection("getCollectionIdentities");
    }
    if (!acceptCollectionName(collectionName, false)) return false;
    if (!doesCollectionExist(collectionName)) {
        logger->warn("Cannot get identities. Collection \"{}\" does not exist!", collectionName);
        return false;
    }
    bool currentSchema = false;
    checkEncryptedSupported(collectionName, currentSchema);
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("getCollectionIdentities");
    pqxx::work transaction(db);
    const std::string metadataName = metadataTableOf(collectionName);
    std::vector<uint8_t> storedKeyCheck;
    // Identities deciphered under another key are noise, and short noise passes for text often enough. A table no
    // encrypting process has loaded yet has no key check column.
    if (templateCrypto && currentSchema && columnsOf(transaction, metadataName).count("key_check"))
        collectionIdOf(storedKeyCheck = readKeyCheck(transaction, metadataName), collectionName);
    // Identities read without the collection's encryption setting are ciphertext, or deciphered plain text: refused
    // as its load is. A table of the earlier layout, which no encrypting process can read, is refused below as ever.
    if (currentSchema)
        refuseEncryptionMismatch(readMetadataRecord(transaction, metadataName, true), !storedKeyCheck.empty());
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
} catch (...) {
    rethrowStoreNeutral();
}

void PostgresDbManager::replaceConnectionLocked() {
    std::unique_ptr<pqxx::connection> opened = openConnection(connectionString);
    requireWritableServer(*opened);
    requireHeldCluster(*opened, connectionString);
    refusedCluster.clear();
    notificationReceiver.reset();
    adoptConnectionLocked(std::move(opened), connectionString);
    statementsPrepared = false;
    if (!collectionTable.empty()) {
        notificationReceiver = std::make_unique<QelvarisNotificationReceiver>(
            *connection, collectionTable, *this, logger, receiverException, receiverExceptionSet);
        prepareStatements(encryptedSupported);
    }
    // New rows are read from the position on; removals announced meanwhile are found by comparing UUIDs.
    follower->connectionReplacedLocked();
}

void PostgresDbManager::adoptConnectionLocked(std::unique_ptr<pqxx::connection> opened, const std::string& conninfo) {
    connectionWatch.reset();
    connection = std::move(opened);
    if (connection) connectionWatch = watchOf(*connection, conninfo, connectionActivity);
}

std::unique_ptr<LinkWatchdog::Watch> PostgresDbManager::watchOf(const pqxx::connection& db, const std::string& conninfo,
                                                                std::shared_ptr<LinkWatchdog::Activity> activity) {
    if (!activity) {
        activity = std::make_shared<LinkWatchdog::Activity>();
        activity->begin();
    }
    return std::make_unique<LinkWatchdog::Watch>(db.sock(), std::move(activity),
                                                 LinkWatchdog::Session{sessionConninfo(db, conninfo), db.backendpid()},
                                                 silenceLimit, logger);
}

void PostgresDbManager::queueChangeLocked(PostgresChange change) { follower->queueLocked(std::move(change)); }

// ---- what the follower reaches ------------------------------------------------------

FollowedCollection PostgresDbManager::followedLocked() const {
    return {collectionTable, connectionString, rowColumns()};
}

std::string PostgresDbManager::sqlTableLocked(const std::string& table) const { return qualified(table); }

FollowedStore::RowCheckFn PostgresDbManager::rowCheckLocked(pqxx::transaction_base& transaction) {
    // Rows are checked as a load checks them, against the collection's metadata record; in an encrypted
    // collection a row must carry its tag.
    bool hasMetadata = false;
    const CollectionMetadataInternal metadata = readMetadataRecord(transaction, metadataTable, false, &hasMetadata);
    const auto check =
        std::make_shared<RowCheck>(rowCheck(collectionTable, followedCollectionId(transaction), metadata, true));
    const auto bytes = std::make_shared<std::vector<pqxx::binarystring>>();
    const bool currentSchema = encryptedSupported;
    return [this, hasMetadata, check, bytes, currentSchema](const pqxx::row& fields, Record& record) -> std::string {
        requireEncryptionSupported(currentSchema);
        if (!hasMetadata) return "the collection has no metadata";
        return check->problem(storedRow(fields, currentSchema, *bytes), record, true);
    };
}

bool PostgresDbManager::uuidsOfIdentityLocked(pqxx::transaction_base& transaction, const std::string& identity,
                                              std::unordered_set<std::string>& uuids) {
    // Enciphered identities cannot be compared in the table, and no sender removes by identity from such a
    // collection.
    if (templateCrypto) return false;
    const std::string select = "SELECT uuid FROM " + qualified(collectionTable) + " WHERE identity = $1";
    const pqxx::result stored =
        encryptedSupported ? transaction.exec_params(select, pqxx::binarystring(identity.data(), identity.size()))
                           : transaction.exec_params(select, identity);
    for (const pqxx::row& row : stored) uuids.insert(row[0].as<std::string>());
    return true;
}

void PostgresDbManager::noticesTakenLocked() {
    if (receiverExceptionSet.exchange(false)) receiverException = nullptr;
}

LinkWatchdog::ConnectionMutex& PostgresDbManager::connectionMutex() { return storeMutex; }

pqxx::connection* PostgresDbManager::connectionLocked() { return connection.get(); }

// ---- writes and change notices --------------------------------------------------------

std::string PostgresDbManager::notifyStatement(const std::string& payload) {
    return "NOTIFY " + connection->quote_name(collectionTable) + ", " + connection->quote(payload) + ";";
}

bool PostgresDbManager::runWrite(const std::function<void(pqxx::transaction_base&)>& statements,
                                 const std::function<std::string()>& committed) {
    std::lock_guard<StoreMutex> lock(storeMutex);
    pqxx::connection& db = requireConnection("a write");
    if (collectionTable.empty()) throw std::runtime_error("Error, no collection is loaded");
    {
        pqxx::work transaction(db);
        try {
            statements(transaction);
            // The commit fails the same ways: a full disk, for one, shows only here when the statements fit in
            // memory (a removal, the queue of notices).
            transaction.commit();
            return true;
        } catch (const pqxx::in_doubt_error&) {
            // Settled below, once the transaction has let go of the connection.
        } catch (const pqxx::sql_error& error) {
            // A lost session and a conflict are thrown on: the matcher reconnects and retries.
            if (!isFailedWrite(error)) throw;
            logger->warn("{}", error.what());
            return false;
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

bool PostgresDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity,
                                       std::string& uuidOut) try {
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
    try {
        const bool written = runWrite(
            [&](pqxx::transaction_base& transaction) {
                if (retry && !transaction.exec(committed()).empty()) return;
                if (templateCrypto && !encryptedSupported)
                    throw std::runtime_error(
                        "Unexpected code path reached!. Encryption enabled but using old schema format");
                const std::string id = requireKeyForWrite(transaction);
                if (templateCrypto) {
                    std::vector<uint8_t> sealedIdentity;
                    std::vector<float> sealedTemplate;
                    templateCrypto->encryptBuffer(identity, sealedIdentity);
                    templateCrypto->encryptBuffer(vector, sealedTemplate);
                    const RowCheck::Bytes sealedVector{reinterpret_cast<const uint8_t*>(sealedTemplate.data()),
                                                       sealedTemplate.size() * sizeof(float)};
                    const Util::Cryptography::Digest tag =
                        RowCheck::rowTag(*rowAuthenticator, collectionTable, id, uuid,
                                         {sealedIdentity.data(), sealedIdentity.size()}, sealedVector);
                    transaction.exec_prepared(
                        insertTemplateStatement, uuid, pqxx::binarystring(sealedIdentity.data(), sealedIdentity.size()),
                        faceprint.sdk_version, pqxx::binarystring(sealedVector.data, sealedVector.size),
                        pqxx::binarystring(tag.data(), tag.size()));
                } else if (encryptedSupported) {
                    transaction.exec_prepared(insertTemplateStatement, uuid,
                                              pqxx::binarystring(identity.data(), identity.size()),
                                              faceprint.sdk_version, pqxx::binarystring(vectorBytes, vectorSize));
                } else {
                    transaction.exec_prepared(insertTemplateStatement, uuid, identity, faceprint.sdk_version,
                                              pqxx::binarystring(vectorBytes, vectorSize));
                }
                // The follower reads the row too; the matcher holds it once the write returns.
                follower->ownRowWrittenLocked(uuid);
                // Receivers read the row itself. An enciphered collection's notice
                // names only the row; otherwise it keeps the form older receivers
                // apply directly.
                transaction.exec(notifyStatement(
                    templateCrypto ? getFingerprint() + " " + insertUuidNotice + " " + uuid
                                   : getFingerprint() + " " + insertTemplateStatement + " " + uuid + " " +
                                         Util::apEncodeToString(vectorBytes, vectorSize) + " " + identity));
            },
            committed);
        if (!written) {
            // Rolled back: the follower has no row to skip.
            std::lock_guard<StoreMutex> lock(storeMutex);
            follower->ownRowFailedLocked(uuid);
        }
        return written;
    } catch (...) {
        // The row may be stored all the same (a commit whose answer was lost): the follower must not skip it as
        // one that memory holds.
        std::lock_guard<StoreMutex> lock(storeMutex);
        follower->ownRowFailedLocked(uuid);
        throw;
    }
} catch (...) {
    rethrowStoreNeutral();
}

std::string PostgresDbManager::uuidList(const std::vector<std::string>& uuids) const {
    std::string list;
    for (const std::string& uuid : uuids) list += (list.empty() ? "" : ", ") + connection->quote(uuid);
    return list;
}

uint32_t PostgresDbManager::settledRemovals(pqxx::transaction_base& transaction,
                                            const std::vector<std::string>& unsettled) {
    if (unsettled.empty()) return 0;
    // The rows an earlier attempt deleted and that are gone now went with it (or with another removal of them
    // meanwhile): either way they count as removed. Those still there are this attempt's to remove.
    const pqxx::result present = transaction.exec("SELECT uuid FROM " + qualified(collectionTable) +
                                                  " WHERE uuid IN (" + uuidList(unsettled) + ")");
    std::unordered_set<std::string> held;
    for (const pqxx::row& row : present) held.insert(row[0].as<std::string>());
    return static_cast<uint32_t>(
        std::count_if(unsettled.begin(), unsettled.end(), [&](const std::string& uuid) { return !held.count(uuid); }));
}

std::function<std::string()> PostgresDbManager::removalCommitted(const std::vector<std::string>& unsettled) {
    // A row when none of the rows the attempt deleted is left.
    return [this, &unsettled] {
        if (unsettled.empty()) return std::string("SELECT 1");
        return "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM " + qualified(collectionTable) + " WHERE uuid IN (" +
               uuidList(unsettled) + "))";
    };
}

namespace {
void addUnsettled(std::vector<std::string>& unsettled, const std::string& uuid) {
    if (std::find(unsettled.begin(), unsettled.end(), uuid) == unsettled.end()) unsettled.push_back(uuid);
}
}  // namespace

bool PostgresDbManager::removeByUUID(const std::string& uuid, uint32_t& numRemoved,
                                     std::vector<std::string>& unsettled) try {
    numRemoved = 0;
    if (!isUuid(uuid)) return true;  // no row has such a UUID
    return runWrite(
        [&](pqxx::transaction_base& transaction) {
            requireKeyForWrite(transaction);
            numRemoved = settledRemovals(transaction, unsettled);
            const auto removed =
                static_cast<uint32_t>(transaction.exec_prepared(deleteByUuidStatement, uuid).affected_rows());
            // Nothing to announce when no row went.
            if (removed == 0) return;
            numRemoved += removed;
            addUnsettled(unsettled, uuid);
            transaction.exec(notifyStatement(getFingerprint() + " " + deleteByUuidStatement + " " + uuid));
        },
        removalCommitted(unsettled));
} catch (...) {
    rethrowStoreNeutral();
}

bool PostgresDbManager::removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                                         std::vector<std::string>& unsettled) try {
    numRemoved = 0;
    if (!templateCrypto) {
        return runWrite(
            [&](pqxx::transaction_base& transaction) {
                requireKeyForWrite(transaction);
                numRemoved = settledRemovals(transaction, unsettled);
                // Compared as bytes, exactly as the insert stored them.
                const pqxx::result removed =
                    encryptedSupported ? transaction.exec_prepared(deleteByIdentityStatement,
                                                                   pqxx::binarystring(identity.data(), identity.size()))
                                       : transaction.exec_prepared(deleteByIdentityStatement, identity);
                for (const pqxx::row& row : removed) addUnsettled(unsettled, row[0].as<std::string>());
                numRemoved += static_cast<uint32_t>(removed.size());
                transaction.exec(notifyStatement(getFingerprint() + " " + deleteByIdentityStatement + " " + identity));
            },
            removalCommitted(unsettled));
    }
    // Enciphered identities never compare equal in the table. The identities of the identity's length are read on a
    // connection of their own and deciphered without the store's lock, which the process's other writes and the
    // follower's reads wait for; then the rows found are read whole and go, in a short write, when they still hold
    // the identity and authenticate, whoever enrolled them. Each removal is announced by its UUID alone, as an
    // encrypted collection's enrolments are.
    std::string conninfo, table;
    {
        std::lock_guard<StoreMutex> lock(storeMutex);
        requireConnection("a write");
        if (collectionTable.empty()) throw std::runtime_error("Error, no collection is loaded");
        requireEncryptionSupported(encryptedSupported);
        conninfo = connectionString;
        table = collectionTable;
    }
    IdentityScan scan(*this, identity);
    scanIdentities(conninfo, table, identity.size() + IV_BYTES,
                   [&scan](int64_t row, const uint8_t* data, std::size_t size) { scan.add(row, data, size); });
    const std::vector<int64_t> candidates = scan.finish();
    return runWrite(
        [&](pqxx::transaction_base& transaction) {
            const std::string id = requireKeyForWrite(transaction);
            numRemoved = settledRemovals(transaction, unsettled);
            if (candidates.empty() || table != collectionTable) return;
            std::string rows;
            for (const int64_t row : candidates) rows += (rows.empty() ? "" : ", ") + std::to_string(row);
            const pqxx::result found =
                transaction.exec("SELECT " + rowColumns() + " FROM " + qualified(collectionTable) + " WHERE id IN (" +
                                 rows + ") ORDER BY id FOR UPDATE");
            RowCheck check = rowCheck(collectionTable, id, CollectionMetadataInternal(), true);
            std::vector<pqxx::binarystring> bytes;
            Record record({}, {}, {});
            for (const pqxx::row& row : found) {
                if (!check.problem(storedRow(row, true, bytes), record, false).empty() || record.identity != identity)
                    continue;
                const auto removed = static_cast<uint32_t>(
                    transaction.exec_prepared(deleteByUuidStatement, record.uuid).affected_rows());
                if (removed == 0) continue;
                numRemoved += removed;
                addUnsettled(unsettled, record.uuid);
                transaction.exec(notifyStatement(getFingerprint() + " " + deleteByUuidStatement + " " + record.uuid));
            }
        },
        removalCommitted(unsettled));
} catch (...) {
    rethrowStoreNeutral();
}

void PostgresDbManager::scanIdentities(const std::string& conninfo, const std::string& table, std::size_t bytes,
                                       const std::function<void(int64_t, const uint8_t*, std::size_t)>& take) {
    std::unique_ptr<pqxx::connection> own;
    try {
        own = openConnection(conninfo);
    } catch (const pqxx::broken_connection& error) {
        // A server that works but turns this connection away (too many clients, no rights to connect) fails the
        // call with its own message: the working connection is not what broke. A server out of reach, or one that
        // restarts, has broken that one too, and the call is retried as after any lost connection.
        if (!workingConnectionAnswers()) throw;
        logger->error("The database server refused a connection for reading the collection: {}", error.what());
        throw std::runtime_error(std::string("Error, the database server refused a connection for reading the "
                                             "collection: ") +
                                 error.what());
    }
    const auto watch = watchOf(*own, conninfo);
    // One statement: no transaction block, and nothing to commit.
    pqxx::nontransaction transaction(*own);
    std::string query = "SELECT id, identity FROM " + own->quote_name(table);
    if (bytes > 0) query += " WHERE octet_length(identity) = " + std::to_string(bytes);
    pqxx::stream_from rows(transaction, copyOut(query));
    std::string message;
    for (bool first = true; readCopyLine(transaction, rows, message); first = false) {
        BinaryCopyRow row(message, first);
        if (row.end()) continue;  // the trailer
        const int64_t id = bigint(row.field());
        const RowCheck::Bytes value = row.field();
        if (value.data) take(id, value.data, value.size);
    }
    endCopy(transaction, rows);
}

bool PostgresDbManager::workingConnectionAnswers() {
    std::lock_guard<StoreMutex> lock(storeMutex);
    if (!connection || !connection->is_open()) return false;
    try {
        pqxx::nontransaction transaction(*connection);
        transaction.exec("SELECT 1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool PostgresDbManager::writeCollectionMetadata(const CollectionMetadataInternal& metadata) try {
    const bool written = runWrite([&](pqxx::transaction_base& transaction) {
        requireKeyForWrite(transaction);
        const std::string size = std::to_string(metadata.templateSize);
        const std::string words = stringifyModelOptions(metadata.modelOptions);
        if (encryptedSupported) {
            // Fixes the record written at creation in place; a collection without one, or whose record another
            // process fixed meanwhile, gains a row (the first fixed row stays the record).
            const std::string table = qualified(metadataTable);
            const pqxx::result fixed = transaction.exec_params(
                "UPDATE " + table +
                    " SET template_size = $1, model_name = $2, model_options = $3, encryption = $4 WHERE "
                    "template_size = 0 AND id = (SELECT min(id) FROM " +
                    table + ")",
                size, metadata.modelName, words, metadata.encrypted);
            if (fixed.affected_rows() == 0)
                transaction.exec_prepared(updateMetadataStatement, size, metadata.modelName, words,
                                          metadata.encrypted ? "true" : "false");
        } else {
            transaction.exec_prepared(updateMetadataStatement, size, metadata.modelName, words);
        }
    });
    if (written) {
        std::lock_guard<StoreMutex> lock(storeMutex);
        heldMetadata = metadata;
    }
    return written;
} catch (...) {
    rethrowStoreNeutral();
}

}  // namespace Qelvaris
