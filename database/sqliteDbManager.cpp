#include "database/sqliteDbManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "database/forkGate.h"
#include "database/rowCheck.h"
#include "util/crypto.h"

namespace Qelvaris {

namespace {

constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr uint64_t PROGRESS_INTERVAL = 10000;

// Milliseconds since the Unix epoch, in decimal.
std::string currentTimestampMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count() / 1000000);
}

// The name as an SQL identifier: enclosed in double quotes, each double quote
// inside doubled. Quoted and unquoted names are the same table to SQLite.
std::string quoted(const std::string& name) {
    char* text = sqlite3_mprintf("\"%w\"", name.c_str());
    if (!text) throw std::bad_alloc();
    std::string result(text);
    sqlite3_free(text);
    return result;
}

// A prepared statement that is finalised on every path.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return ok_; }
    bool bindText(int index, const void* data, std::size_t size) {
        return sqlite3_bind_text(stmt_, index, static_cast<const char*>(data), static_cast<int>(size),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bindText(int index, const std::string& text) { return bindText(index, text.data(), text.size()); }
    bool bindBlob(int index, const void* data, std::size_t size) {
        return sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bindInt(int index, int value) { return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }
    int step() { return sqlite3_step(stmt_); }
    // A write: one step that must run to completion.
    bool run() { return ok_ && step() == SQLITE_DONE; }
    // Whether the statement ended without error; the statement is released.
    bool finalize() {
        const bool result = sqlite3_finalize(stmt_) == SQLITE_OK;
        stmt_ = nullptr;
        return result;
    }
    std::string text(int column) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
    }
    const uint8_t* blob(int column, std::size_t& size) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return static_cast<const uint8_t*>(data);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    sqlite3_stmt* handle() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : db_(db) {
        begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return begun_; }
    bool commit() {
        if (!begun_ || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        begun_ = false;
        return true;
    }

  private:
    sqlite3* db_;
    bool begun_ = false;
};

const std::string NOT_CONNECTED = "Error, must connect to database before calling getCollectionNames";

// A connection string that reads like a PostgreSQL one: a URI of the server, or a word that is one of the server's
// keywords followed by "=" (spaces allowed around it). Opened as a file name, it would make a file whose name holds
// whatever it holds, a password included.
bool looksLikePostgres(const std::string& text) {
    if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) return true;
    for (const char* key : {"host", "hostaddr", "dbname", "user", "password", "port", "service"}) {
        const std::size_t length = std::strlen(key);
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1]))) continue;
            std::size_t next = at + length;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
            if (next < text.size() && text[next] == '=') return true;
        }
    }
    return false;
}

// What a path reaches: its device and inode, and its birth time where the file system keeps one, or empty when
// there is no such file. File systems hand a freed inode number to the next file made, often at once: log files
// that SQLite makes again beside a file right after the last ones were removed may carry their numbers.
std::string fileIdentity(const std::string& path) {
    struct statx status {};
    if (path.empty() || path == ":memory:" || statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0)
        return {};
    std::string identity = "sqlite " + std::to_string(makedev(status.stx_dev_major, status.stx_dev_minor)) + ":" +
                           std::to_string(status.stx_ino);
    if (status.stx_mask & STATX_BTIME)
        identity += "@" + std::to_string(status.stx_btime.tv_sec) + "." + std::to_string(status.stx_btime.tv_nsec);
    return identity;
}

// The absolute name SQLite gives the file `path` names (symbolic links resolved), also for a file not made yet;
// empty when it cannot be told.
std::string resolvedName(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return {};
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!realpath(folder.c_str(), buffer)) return {};
    const std::string resolvedFolder = buffer;
    return resolvedFolder + (resolvedFolder == "/" ? "" : "/") +
           (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The path as an SQLite URI that opens the file as one nothing changes while it is open.
std::string immutableUri(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '%' || c == '?' || c == '#') {
            uri += '%';
            uri += digits[byte >> 4];
            uri += digits[byte & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// The refusal of a write whose file is no longer the one at the store's path.
constexpr const char* NOT_THE_OPENED_FILE =
    "SQLite file \"{}\" is no longer the file this store opened (it was replaced or moved): nothing was written; "
    "connect again to work on the file now there";

// The refusal of a write whose file's log files are no longer those the connection opened.
constexpr const char* NOT_THE_OPENED_LOG =
    "The log files of SQLite file \"{}\" (\"-wal\", \"-shm\") were deleted or replaced while this store used them: "
    "nothing was written, since a process opening the file now would not see it. Never delete the log files of a "
    "collection in use; stop the processes using the file, then connect again";

// The refusal of a connection that would take up the log files of another file (see logOfAnotherFile).
constexpr const char* ANOTHER_FILES_LOG =
    "SQLite file \"{}\" is not the file whose log files (\"-wal\", \"-shm\") lie beside it: that file was replaced, "
    "moved or deleted while processes still used it, and SQLite would lay its log over the file now there. Nothing "
    "was opened or changed. Let every process that still uses the old file connect again (a process of this SDK "
    "then lets it go and removes its log) or end, then connect again; if this is still refused once none is left, "
    "the log files belong to no file any more (a program other than this SDK held the old file last): move them "
    "aside. To restore a backup while processes run, use sqlite3 FILE \".restore BACKUP\" instead of moving it over "
    "the file";

// SQLite's answer to a write into a file or folder that cannot be written.
bool isReadOnly(int code) { return (code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN; }

// The stores of the process, for what a forked child must do to them.
using LiveSqliteStores = ForkRegistry<SqliteDbManager>;

// Closes a connection without the checkpoint that a last connection's close makes, which folds the log into the
// file and removes the log files by their names. Used for a connection this process did not open (its parent did,
// before the fork): the file locks that SQLite believes it holds are the parent's and were not inherited, so the
// close could find the file free while the parent (or any other process) still writes to its log, and fold and
// remove that log under it. And for one whose file's name now reaches another file: the files at the log names may
// be that file's.
void closeWithoutFolding(sqlite3* handle) {
    if (!handle) return;
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(handle);
}

}  // namespace

SqliteDbManager::SqliteDbManager(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options)
    : DbManager(std::move(logger), options) {
    LiveSqliteStores::add(this);
}

SqliteDbManager::~SqliteDbManager() {
    LiveSqliteStores::remove(this);
    closeWithoutFolding(inherited);
    closeConnection();
}

void SqliteDbManager::closeConnection() {
    if (!database) return;
    const bool inPlace = filePath.empty() || fileIdentity(filePath) == databaseIdentity;
    const bool ownLogs = !walIdentity.empty() && fileIdentity(filePath + "-wal") == walIdentity &&
                         fileIdentity(filePath + "-shm") == shmIdentity;
    bool emptied = false;
    if (!inPlace && ownLogs) {
        // Another file has the name (or none), and the log files there are still this file's: SQLite folds no log
        // into a file moved away, so they would stay with its commits, and be laid over the file at the name. When
        // no other connection holds this file (the exclusive lock tells, at once), its log is folded into it and
        // emptied, and its log files are removed as a last connection's close removes them.
        sqlite3_busy_timeout(database, 0);
        emptied = exec("PRAGMA locking_mode = EXCLUSIVE") && exec("BEGIN EXCLUSIVE") && exec("ROLLBACK") &&
                  exec("PRAGMA wal_checkpoint(TRUNCATE)");
        struct stat status {};
        emptied = emptied && stat((filePath + "-wal").c_str(), &status) == 0 && status.st_size == 0;
    }
    // SQLite folds the log and removes the log files by name when the last connection to the file closes: only
    // when the name still reaches the file.
    if (inPlace)
        sqlite3_close_v2(database);
    else
        closeWithoutFolding(database);
    database = nullptr;
    connected = false;
    // Whether the log files are still at their names (another connection holds the file, or it was moved away).
    const bool left = !walIdentity.empty() && fileIdentity(filePath + "-wal") == walIdentity &&
                      fileIdentity(filePath + "-shm") == shmIdentity;
    if (left && emptied) {
        unlink((filePath + "-wal").c_str());
        unlink((filePath + "-shm").c_str());
    }
    closedFile = {filePath, databaseIdentity, left && !emptied ? walIdentity : "", left && !emptied ? shmIdentity : ""};
}

bool SqliteDbManager::logOfAnotherFile(const std::string& name) {
    if (name.empty()) return false;
    // A file that is missing or empty has no log: a log beside it that holds commits is that of a file deleted (or
    // cut short) while processes used it.
    struct stat status {};
    struct stat log {};
    if ((stat(name.c_str(), &status) != 0 || status.st_size == 0) && stat((name + "-wal").c_str(), &log) == 0 &&
        log.st_size > 0)
        return true;
    // The log files of the file this store had open at that name, now that another file is there: the processes
    // that still use the old file write on into them.
    if (closedFile.wal.empty() || name != closedFile.path || fileIdentity(name) == closedFile.identity) return false;
    if (fileIdentity(name + "-wal") == closedFile.wal || fileIdentity(name + "-shm") == closedFile.shm) return true;
    // They went with the last process that used the old file.
    closedFile = {};
    return false;
}

// A forked child holds a copy of the parent's connection, which SQLite forbids using across a fork: its idea of
// the locks held on the file is the parent's, and the child holds none of them, so another process may take the
// file from under it (fold the log into the file and remove it while the child still writes there). A connection
// the child opens itself beside it shares that idea (SQLite keeps one per file and process), so the inherited one
// is closed first, never used, and never folds the log (see closeInherited). Here, as the child starts, the store
// only forgets its connection: the child's first collection call finds it lost and connects again to the same
// file, by the name SQLite resolved at the parent's connect (the working folder may have changed since), and the
// collection is taken up again from the file. A database in memory is the child's own copy and stays.
void SqliteDbManager::abandonAfterFork() {
    new (&mutex) std::mutex;
    if (!database || filePath.empty()) return;
    inherited = database;
    database = nullptr;
    connected = false;
    collectionSelected = false;
    collectionTable.clear();
    metadataTable.clear();
    reopenAs = connectionString;
    reopenPath = filePath;
}

bool SqliteDbManager::exec(const std::string& sql) {
    return sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteDbManager::openedFileInPlace() {
    // A database in memory or a temporary one has no name to lose.
    if (filePath.empty()) return true;
    // SQLite holds the file it opened open for as long as the connection lives, so no other file can take its device
    // and inode meanwhile: the same identity at the name is the very file, still linked. A folder removed, the file
    // renamed or another file moved over it all give the name another identity, or none.
    if (fileIdentity(filePath) != databaseIdentity) {
        logger->error(NOT_THE_OPENED_FILE, filePath);
        return false;
    }
    // The same holds for its log files, which SQLite keeps open too: once they are deleted, a commit would go into a
    // log that a process opening the file later never reads.
    if (walIdentity.empty() ||
        (fileIdentity(filePath + "-wal") == walIdentity && fileIdentity(filePath + "-shm") == shmIdentity))
        return true;
    logger->error(NOT_THE_OPENED_LOG, filePath);
    return false;
}

bool SqliteDbManager::failed(const char* purpose) {
    const int code = database ? sqlite3_errcode(database) : SQLITE_OK;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
        logger->error("SQLite could not {}: file \"{}\" is damaged ({}); restore it from a backup", purpose, filePath,
                      sqlite3_errmsg(database));
    else
        logger->error("SQLite could not {}: {}", purpose, database ? sqlite3_errmsg(database) : "not connected");
    return false;
}

bool SqliteDbManager::acceptName(const std::string& name, bool creating) {
    std::string problem = collectionNameProblem(name, creating);
    // SQLite takes "Staff_Metadata" for the metadata table of "staff".
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (problem.empty() && lower != name) problem = collectionNameProblem(lower, false);
    if (!problem.empty()) {
        logger->error("{}", problem);
        return false;
    }
    // Collections stored before the common rule may hold any character but control characters.
    const bool valid = std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (!valid) logger->error("Collection name must not hold control characters");
    return valid;
}

bool SqliteDbManager::findCollection(const std::string& name, bool& exists, std::string& stored) {
    // SQLite takes table names without regard to case (ASCII letters): "Staff" and "staff" are one table, and a
    // case variant of a stored name reaches that table, as any statement of SQLite's own would.
    Statement select(database,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND (name = ? COLLATE NOCASE OR name = ? "
                     "COLLATE NOCASE)");
    const std::string metadata = metadataTableName(name);
    if (!select.ok() || !select.bindText(1, name) || !select.bindText(2, metadata))
        return failed("look up a collection");
    exists = false;
    stored.clear();
    std::string metadataFound;
    int step;
    while ((step = select.step()) == SQLITE_ROW) {
        const std::string found = select.text(0);
        if (found.size() == name.size()) {
            exists = true;
            stored = found;
        } else {
            metadataFound = found;
        }
    }
    if (step != SQLITE_DONE) return failed("look up a collection");
    if (!exists && !metadataFound.empty()) {
        // Another collection's records, most likely: a new collection of this name would take them over.
        logger->error(
            "Collection name \"{}\" cannot be used: SQLite would take it for table \"{}\" of another collection "
            "(names that differ only in the case of letters are one name to SQLite)",
            name, metadataFound);
        return false;
    }
    return true;
}

bool SqliteDbManager::getDatabaseConnectionString(std::string& connectionString) {
    std::lock_guard<std::mutex> lock(mutex);
    if (this->connectionString.empty()) return false;
    connectionString = this->connectionString;
    return true;
}

bool SqliteDbManager::createConnection(const std::string& given) {
    std::lock_guard<std::mutex> lock(mutex);
    // In a forked child, the parent's file again (see abandonAfterFork).
    const std::string path = inherited && given == reopenAs ? reopenPath : given;
    if (inherited) {
        closeWithoutFolding(inherited);
        inherited = nullptr;
        // The parent's file and log files, as the parent opened them.
        closedFile = {filePath, databaseIdentity, walIdentity, shmIdentity};
    }
    localUpdateTimestamp = currentTimestampMs();
    connectionString.clear();
    collectionTable.clear();
    metadataTable.clear();
    collectionSelected = false;
    closeConnection();
    // A string that reads like a PostgreSQL one, where no file has that name, meant the other store; no file is
    // made of it. The string itself is not repeated: it may hold a password.
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    if (!exists && looksLikePostgres(path)) {
        logger->error(
            "The database connection string looks like a PostgreSQL one, but the SQLite store is in use: set "
            "`dbms` to POSTGRESQL in the configuration to use the server");
        return false;
    }
    if (exists && S_ISDIR(status.st_mode)) {
        logger->error("SQLite file \"{}\" is a folder: give the name of a file (in that folder or elsewhere)", path);
        return false;
    }
    // Checked before the file is opened (which makes a missing file), and again by the name SQLite opened.
    if (logOfAnotherFile(resolvedName(path))) {
        logger->error(ANOTHER_FILES_LOG, path);
        return false;
    }
    sqlite3* handle = nullptr;
    bool anotherFilesLog = false;
    const auto open = [&](const std::string& name, int flags) {
        sqlite3_close_v2(handle);
        handle = nullptr;
        if (sqlite3_open_v2(name.c_str(), &handle, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
            logger->error("SQLite could not open \"{}\": {}", path, handle ? sqlite3_errmsg(handle) : "out of memory");
            return false;
        }
        // Opening reads nothing: neither the log files nor the file. A file that is not a database, or is cut
        // short, shows only when the schema is read.
        const char* opened = sqlite3_db_filename(handle, "main");
        if (opened && logOfAnotherFile(opened)) {
            anotherFilesLog = true;
            return false;
        }
        return sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS) == SQLITE_OK &&
               sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool opened = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened && anotherFilesLog) {
        logger->error(ANOTHER_FILES_LOG, path);
        closeWithoutFolding(handle);
        return false;
    }
    if (!opened && handle && isReadOnly(sqlite3_extended_errcode(handle))) {
        // A file in write-ahead-log mode in a folder this process cannot write: SQLite cannot make the log's
        // shared index beside it, and reads it only as a file that nothing changes while it is open.
        opened = open(immutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        if (opened)
            logger->warn(
                "SQLite file \"{}\" is read only, as a file no process changes while it is open: its folder cannot "
                "be written",
                path);
    }
    if (!opened) {
        if (handle) logger->error("SQLite could not read \"{}\" as a database: {}", path, sqlite3_errmsg(handle));
        sqlite3_close_v2(handle);
        return false;
    }
    // Write-ahead logging: readers never wait for a writer, and a commit writes the log once instead of the
    // journal and the file. With several writer processes it fails far fewer enrolments on the busy timeout.
    // The mode stays with the file; one that cannot take it (read-only folder) keeps its journal.
    const bool writable = sqlite3_db_readonly(handle, "main") != 1;
    if (writable && sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        logger->warn("SQLite kept the journal mode of \"{}\": {}", path, sqlite3_errmsg(handle));
    database = handle;
    connected = true;
    connectionString = given;
    // The file as SQLite opened it, by its absolute name (symbolic links resolved): what a second connection of
    // this store opens, whatever the working folder or the path's links name later. Empty for a database in
    // memory or a temporary one.
    const char* resolved = sqlite3_db_filename(handle, "main");
    filePath = resolved ? resolved : "";
    databaseIdentity = fileIdentity(filePath.empty() ? path : filePath);
    if (databaseIdentity.empty()) databaseIdentity = "sqlite " + path;
    // The log files as the connection opened them (a read in write-ahead-log mode opens both), for the check of
    // every write.
    walIdentity.clear();
    shmIdentity.clear();
    Statement mode(handle, "PRAGMA journal_mode");
    if (writable && !filePath.empty() && mode.ok() && mode.step() == SQLITE_ROW && mode.text(0) == "wal" &&
        mode.finalize() && exec("SELECT count(*) FROM sqlite_master")) {
        walIdentity = fileIdentity(filePath + "-wal");
        shmIdentity = fileIdentity(filePath + "-shm");
        if (walIdentity.empty() || shmIdentity.empty()) walIdentity.clear();
    }
    return true;
}

std::string SqliteDbManager::databaseReached(const std::string& connectionString) {
    return fileIdentity(connectionString);
}

std::string SqliteDbManager::connectedDatabase() {
    std::lock_guard<std::mutex> lock(mutex);
    return database ? databaseIdentity : std::string();
}

bool SqliteDbManager::isInitialized() { return connected; }

bool SqliteDbManager::isCollectionInitialized() { return collectionSelected; }

bool SqliteDbManager::sameCollectionName(const std::string& a, const std::string& b) const {
    return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

bool SqliteDbManager::hasColumn(const std::string& table, const char* column, bool& exists) {
    Statement statement(database, "SELECT COUNT(*) AS CNTREC FROM pragma_table_info(?) WHERE name=?");
    if (!statement.ok() || !statement.bindText(1, table) || !statement.bindText(2, column, std::strlen(column)))
        return false;
    if (statement.step() != SQLITE_ROW) return false;
    exists = statement.integer(0) != 0;
    return statement.finalize();
}

bool SqliteDbManager::getCollectionNames(std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!database) throw std::runtime_error(NOT_CONNECTED);
    Statement statement(database, "SELECT name FROM sqlite_master WHERE type='table';");
    if (!statement.ok()) return false;
    std::unordered_set<std::string> metadataTables;
    std::vector<std::string> candidates;
    while (statement.step() == SQLITE_ROW) {
        std::string name = statement.text(0);
        if (isMetadataTable(name))
            metadataTables.insert(std::move(name));
        else
            candidates.push_back(std::move(name));
    }
    for (const std::string& name : candidates)
        if (metadataTables.count(metadataTableName(name))) names.push_back(name);
    return statement.finalize();
}

bool SqliteDbManager::createIndexes(const std::string& name) {
    // Removal looks rows up by UUID or identity. The names hold ':', which no collection created under the
    // common name rule holds, so an index never takes a collection's name.
    return exec("CREATE INDEX IF NOT EXISTS " + quoted(name + ":uuid") + " ON " + quoted(name) + " (uuid)") &&
           exec("CREATE INDEX IF NOT EXISTS " + quoted(name + ":identity") + " ON " + quoted(name) + " (identity)");
}

bool SqliteDbManager::createCollectionTables(const std::string& name) {
    // Both tables or neither: a crash in between cannot leave half a collection.
    Transaction transaction(database);
    const bool created =
        transaction.begun() &&
        exec("CREATE TABLE IF NOT EXISTS " + quoted(name) +
             "( id                INTEGER PRIMARY KEY         ,uuid              TEXT                NOT "
             "NULL,identity          TEXT                NOT NULL,sdk_version       TEXT                NOT "
             "NULL,template          BLOB                NOT NULL,mac BLOB)") &&
        exec("CREATE TABLE IF NOT EXISTS " + quoted(metadataTableName(name)) +
             "( id                INTEGER PRIMARY KEY         ,template_size     INTEGER             NOT "
             "NULL,model_name        TEXT                NOT NULL,model_options     TEXT                NOT "
             "NULL,encryption        INTEGER             NOT NULL,update_timestamp  TEXT                NOT "
             "NULL,key_check BLOB)") &&
        createIndexes(name) && (!templateCrypto || writeKeyCheck(metadataTableName(name), newCollectionId()));
    if (!created) return failed("create the collection's tables");
    return openedFileInPlace() && (transaction.commit() || failed("create the collection's tables"));
}

bool SqliteDbManager::writeKeyCheck(const std::string& metadataName, const std::string& id) {
    // On the metadata record when there is one; otherwise as a record of the metadata held (a collection whose
    // record was removed while loaded), or one whose template size is not fixed yet, which the first enrolment
    // fixes in place.
    const std::vector<uint8_t> value = keyCheck(id);
    Statement update(database, "UPDATE " + quoted(metadataName) +
                                   " SET key_check = ? WHERE rowid = (SELECT rowid FROM " + quoted(metadataName) +
                                   metadataRecordOrder("rowid") + ")");
    if (!update.ok() || !update.bindBlob(1, value.data(), value.size()) || !update.run() || !update.finalize())
        return false;
    if (sqlite3_changes(database) > 0) return true;
    const CollectionMetadataInternal& held =
        metadataName == metadataTable ? heldMetadata : CollectionMetadataInternal();
    Statement insert(database, "INSERT INTO " + quoted(metadataName) +
                                   " (template_size, model_name, model_options, encryption, update_timestamp, "
                                   "key_check) VALUES (?, ?, ?, 1, -1, ?)");
    return insert.ok() && insert.bindInt(1, static_cast<int>(held.templateSize)) &&
           insert.bindText(2, held.modelName) && insert.bindText(3, stringifyModelOptions(held.modelOptions)) &&
           insert.bindBlob(4, value.data(), value.size()) && insert.run() && insert.finalize();
}

bool SqliteDbManager::readKeyCheck(const std::string& metadataName, std::vector<uint8_t>& value) {
    value.clear();
    bool hasKeyCheck = false;
    if (!hasColumn(metadataName, "key_check", hasKeyCheck)) return false;
    if (!hasKeyCheck) return true;
    Statement select(database, "SELECT key_check FROM " + quoted(metadataName) +
                                   " WHERE key_check IS NOT NULL ORDER BY rowid LIMIT 1");
    if (!select.ok()) return false;
    const int step = select.step();
    if (step == SQLITE_ROW) {
        std::size_t size = 0;
        const uint8_t* data = select.blob(0, size);
        value.assign(data, data + size);
        // An empty stored value still says that the collection has one.
        if (value.empty()) value.push_back(0);
    }
    return (step == SQLITE_ROW || step == SQLITE_DONE) && select.finalize();
}

bool SqliteDbManager::readCollectionId(const std::string& table, std::string& id, bool& hasKeyCheck) {
    std::vector<uint8_t> stored;
    if (!readKeyCheck(metadataTableName(table), stored)) return false;
    hasKeyCheck = !stored.empty();
    id = collectionIdOf(stored, table);
    return true;
}

bool SqliteDbManager::addMissingColumns(const std::string& name, bool& complete) {
    // Files of earlier versions lack columns that later writes use. Each is looked up first and added only when
    // missing: a file that cannot be written (read-only file or folder) is read in its own layout.
    const std::string metadataName = metadataTableName(name);
    struct Column {
        const std::string& table;
        const char* name;
        const char* definition;
    };
    std::vector<Column> columns = {{metadataName, "encryption", "INTEGER NOT NULL DEFAULT 0"},
                                   {metadataName, "update_timestamp", "TEXT DEFAULT -1"}};
    if (templateCrypto) {
        columns.push_back({name, "mac", "BLOB"});
        columns.push_back({metadataName, "key_check", "BLOB"});
    }
    complete = true;
    for (const Column& column : columns) {
        bool exists = false;
        if (!hasColumn(column.table, column.name, exists)) return false;
        if (exists) continue;
        const int code = sqlite3_exec(
            database,
            ("ALTER TABLE " + quoted(column.table) + " ADD COLUMN " + column.name + " " + column.definition).c_str(),
            nullptr, nullptr, nullptr);
        if (code != SQLITE_OK && !isReadOnly(code)) return false;
        complete = complete && code == SQLITE_OK;
    }
    return true;
}

// The key check steps on this store's connection: inside `transaction` for an upgrade, or (null) before a write.
class SqliteDbManager::StoreKeySteps : public DbManager::KeySteps {
  public:
    StoreKeySteps(SqliteDbManager& store, const std::string& table, Transaction* transaction)
        : KeySteps(table), store(store), transaction(transaction) {}

    // The commit of an upgrade failed (a file that cannot be written, most likely).
    bool writeFailed = false;

    bool readId(std::string& id, bool& hasKeyCheck) override {
        if (store.readCollectionId(table, id, hasKeyCheck)) return true;
        return transaction ? false : store.failed("read the collection's key check");
    }
    bool readRecord(CollectionMetadataInternal& metadata) override {
        if (store.loadCollectionMetadata(metadataTableName(table), metadata)) return true;
        return transaction ? false : store.failed("read the collection metadata");
    }
    bool anyTagged(bool& tagged) override {
        uint64_t tags = 0;
        if (!store.countRows("SELECT COUNT(mac) FROM ", table, tags)) return false;
        tagged = tags > 0;
        return true;
    }
    bool readRows(RowCheck& check, std::size_t& rows) override {
        RecordVisitor ignored([](const Record&) {});
        int64_t lastId = 0;
        return store.readRows(ignored, table, check, lastId, rows);
    }
    bool writeUpgrade(const std::string& id, const RowCheck& check) override {
        writeFailed = !written(id, check);
        return !writeFailed;
    }
    bool restoreKeyCheck() override {
        bool complete = false;
        Transaction restore(store.database);
        if (!restore.begun() || !store.addMissingColumns(table, complete) || !complete ||
            !store.writeKeyCheck(store.metadataTable, store.collectionId))
            return store.failed("restore the collection's key check");
        return store.openedFileInPlace() && (restore.commit() || store.failed("restore the collection's key check"));
    }
    bool upgradeForWrite(std::string& id) override {
        CollectionMetadataInternal metadata;
        if (!store.loadCollectionMetadata(store.metadataTable, metadata) ||
            !store.upgradeKey(table, metadata, true, id))
            return store.failed("prove the collection's key");
        return true;
    }
    bool keyCheckUnwritable() override {
        store.logger->error("Collection \"{}\" cannot take its key check: the file cannot be written", table);
        return false;
    }

  private:
    bool written(const std::string& id, const RowCheck& check) {
        if (!store.writeKeyCheck(metadataTableName(table), id)) return false;
        for (const auto& [uuid, tag] : check.retag()) {
            Statement update(store.database, "UPDATE " + quoted(table) + " SET mac = ? WHERE uuid = ?");
            if (!update.ok() || !update.bindBlob(1, tag.data(), tag.size()) || !update.bindText(2, uuid) ||
                !update.run() || !update.finalize())
                return false;
        }
        return store.openedFileInPlace() && transaction->commit();
    }

    SqliteDbManager& store;
    Transaction* transaction;
};

bool SqliteDbManager::upgradeKey(const std::string& table, const CollectionMetadataInternal& metadata, bool proveKey,
                                 std::string& id) {
    id.clear();
    bool complete = false;
    if (!addMissingColumns(table, complete)) return false;
    if (!complete) return true;
    Transaction transaction(database);
    if (!transaction.begun()) return isReadOnly(sqlite3_extended_errcode(database));
    StoreKeySteps steps(*this, table, &transaction);
    if (DbManager::upgradeKey(steps, metadata, proveKey, id)) return true;
    // A file that cannot be written keeps the earlier form.
    return steps.writeFailed && isReadOnly(sqlite3_extended_errcode(database));
}

bool SqliteDbManager::requireKeyForWrite(std::string& id) {
    StoreKeySteps steps(*this, collectionTable, nullptr);
    return DbManager::requireKeyForWrite(steps, id);
}

bool SqliteDbManager::createCollection(CollectionMetadataInternal& metadata, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!database || !acceptName(name, false)) return false;
    bool exists = false;
    std::string stored;
    if (!findCollection(name, exists, stored)) return false;
    if (exists) return true;
    if (!acceptName(name, true)) return false;
    metadata.templateSize = 0;
    metadata.modelName.clear();
    metadata.modelOptions = ModelOptions();
    return createCollectionTables(name);
}

bool SqliteDbManager::dropCollectionTables(const std::string& name) {
    // One transaction, so that a stale metadata table cannot outlive its
    // collection and be taken over by a new collection of the same name.
    Transaction transaction(database);
    if (!transaction.begun() || !exec("DROP TABLE " + quoted(name)) ||
        !exec("DROP TABLE IF EXISTS " + quoted(metadataTableName(name))))
        return failed("delete the collection's tables");
    return openedFileInPlace() && (transaction.commit() || failed("delete the collection's tables"));
}

bool SqliteDbManager::deleteCollection(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    bool exists = false;
    std::string stored;
    if (!database || !acceptName(name, false) || !findCollection(name, exists, stored)) return false;
    if (!exists) {
        logger->warn("Cannot delete collection. Collection \"{}\" does not exist!", name);
        return false;
    }
    // The collection stays selected unless its tables went.
    if (!dropCollectionTables(stored)) return false;
    forgetAuthenticated(databaseIdentity + "/" + stored);
    if (stored == collectionTable) {
        collectionTable.clear();
        metadataTable.clear();
        collectionSelected = false;
    }
    return true;
}

bool SqliteDbManager::writeUpdateTimestamp(const std::string& table, const std::string& timestamp) {
    Statement statement(database, "UPDATE " + quoted(table) + " SET update_timestamp = ?");
    return statement.ok() && statement.bindText(1, timestamp) && statement.run() && statement.finalize();
}

bool SqliteDbManager::readUpdateTimestamp(const std::string& table, std::string& timestamp) {
    Statement statement(database, "SELECT update_timestamp FROM " + quoted(table));
    if (!statement.ok()) return false;
    timestamp.clear();
    while (statement.step() == SQLITE_ROW) timestamp = statement.text(0);
    return statement.finalize();
}

bool SqliteDbManager::enrollIdentity(const Faceprint& faceprint, const std::string& identity, std::string& uuid) {
    uuid = generateUUID();
    if (faceprint.feature_vector.empty()) {
        logger->error("Cannot enroll a faceprint with an empty feature vector");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    if (collectionTable.empty() || !requireKeyForWrite(id)) return false;

    std::vector<uint8_t> cipheredIdentity;
    std::vector<float> cipheredTemplate;
    const void* identityData = identity.data();
    std::size_t identitySize = identity.size();
    const std::vector<float>* storedTemplate = &faceprint.feature_vector;
    Util::Cryptography::Digest tag{};
    if (templateCrypto) {
        templateCrypto->encryptBuffer(identity, cipheredIdentity);
        templateCrypto->encryptBuffer(faceprint.feature_vector, cipheredTemplate);
        identityData = cipheredIdentity.data();
        identitySize = cipheredIdentity.size();
        storedTemplate = &cipheredTemplate;
        tag = RowCheck::rowTag(
            *rowAuthenticator, collectionTable, id, uuid, {cipheredIdentity.data(), identitySize},
            {reinterpret_cast<const uint8_t*>(cipheredTemplate.data()), cipheredTemplate.size() * sizeof(float)});
    }

    // The row and the timestamp commit together or not at all.
    Transaction transaction(database);
    if (!transaction.begun()) return failed("begin the enrolment");
    Statement insert(database, "INSERT INTO " + quoted(collectionTable) + " (uuid, identity, sdk_version, template" +
                                   (templateCrypto ? ", mac) VALUES (?, ?, ?, ?, ?)" : ") VALUES (?, ?, ?, ?)"));
    if (!insert.ok() || !insert.bindText(1, uuid) || !insert.bindText(2, identityData, identitySize) ||
        !insert.bindText(3, faceprint.sdk_version) ||
        !insert.bindBlob(4, storedTemplate->data(), storedTemplate->size() * sizeof(float)) ||
        (templateCrypto && !insert.bindBlob(5, tag.data(), tag.size())) || !insert.run() || !insert.finalize())
        return failed("store the enrolled record");
    if (!writeUpdateTimestamp(metadataTable, currentTimestampMs())) return failed("store the collection's timestamp");
    // Checked last, inside the transaction: a file moved meanwhile loses nothing acknowledged.
    return openedFileInPlace() && (transaction.commit() || failed("commit the enrolment"));
}

bool SqliteDbManager::removeRows(const char* column, const std::vector<std::string>& values, uint32_t& numRemoved,
                                 std::vector<std::string>* removed) {
    numRemoved = 0;
    std::vector<std::string> uuids;
    Transaction transaction(database);
    if (!transaction.begun()) return failed("begin the removal");
    for (const std::string& value : values) {
        Statement remove(database, "DELETE FROM " + quoted(collectionTable) + " WHERE " + column + "=? RETURNING uuid");
        if (!remove.ok() || !remove.bindText(1, value)) return failed("remove the records");
        int step;
        while ((step = remove.step()) == SQLITE_ROW) uuids.push_back(remove.text(0));
        if (step != SQLITE_DONE || !remove.finalize()) return failed("remove the records");
    }
    if (!writeUpdateTimestamp(metadataTable, currentTimestampMs())) return failed("store the collection's timestamp");
    if (!openedFileInPlace()) return false;
    if (!transaction.commit()) return failed("commit the removal");
    numRemoved = static_cast<uint32_t>(uuids.size());
    if (removed) *removed = std::move(uuids);
    return true;
}

bool SqliteDbManager::removeByUUID(const std::string& uuid, uint32_t& numRemoved, std::vector<std::string>& unsettled) {
    // A commit here is never in doubt: each attempt tells what it removed.
    unsettled.clear();
    numRemoved = 0;
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    return !collectionTable.empty() && requireKeyForWrite(id) && removeRows("uuid", {uuid}, numRemoved);
}

bool SqliteDbManager::scanIdentities(sqlite3* db, const std::string& table,
                                     const std::function<void(int64_t, const uint8_t*, std::size_t)>& take) {
    Statement select(db, "SELECT rowid, identity FROM " + quoted(table));
    if (!select.ok()) return false;
    int step;
    while ((step = select.step()) == SQLITE_ROW) {
        std::size_t size = 0;
        const uint8_t* data = select.blob(1, size);
        take(select.integer(0), data, size);
    }
    return step == SQLITE_DONE && select.finalize();
}

bool SqliteDbManager::removeByIdentity(const std::string& identity, uint32_t& numRemoved,
                                       std::vector<std::string>& unsettled) {
    unsettled.clear();
    numRemoved = 0;
    std::string table, path, held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string id;
        if (collectionTable.empty() || !requireKeyForWrite(id)) return false;
        if (!templateCrypto) return removeRows("identity", {identity}, numRemoved, &unsettled);
        table = collectionTable;
        path = filePath;
        held = databaseIdentity;
    }
    // Enciphered identities never compare equal in the table: the identities alone are read and deciphered, on a
    // connection of their own and without the store's lock, which the process's other writes wait for. Then the
    // rows found are read whole and go, under the lock, when they still hold the identity and authenticate,
    // whoever enrolled them.
    std::optional<IdentityScan> scan(std::in_place, *this, identity);
    const auto addToScan = [&scan](int64_t row, const uint8_t* data, std::size_t size) { scan->add(row, data, size); };
    sqlite3* reader = nullptr;
    bool scanned = false, otherFile = false;
    if (!path.empty() &&
        sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        // The second connection must read the very file of the store's own: the name may have been given to
        // another file since the connect (a copy moved over it, a link re-pointed). Opened first, then compared,
        // so that the file read is the one compared.
        otherFile = fileIdentity(path) != held;
        scanned = !otherFile && sqlite3_busy_timeout(reader, BUSY_TIMEOUT_MS) == SQLITE_OK &&
                  scanIdentities(reader, table, addToScan);
    }
    sqlite3_close_v2(reader);
    if (otherFile) {
        logger->error(NOT_THE_OPENED_FILE, path);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    if (collectionTable != table || databaseIdentity != held || !requireKeyForWrite(id)) return false;
    if (!scanned) {
        // A file a second connection cannot read (one in memory, or in a folder that cannot be written): on the
        // store's own.
        scan.emplace(*this, identity);
        if (!scanIdentities(database, table, addToScan)) return failed("read the collection's identities");
    }
    const std::vector<int64_t> candidates = scan->finish();
    if (candidates.empty()) return true;
    CollectionMetadataInternal metadata;
    if (!loadCollectionMetadata(metadataTable, metadata)) return failed("read the collection metadata");
    RowCheck check = rowCheck(collectionTable, id, metadata, true);
    Statement select(database,
                     "SELECT uuid, identity, template, mac FROM " + quoted(collectionTable) + " WHERE rowid = ?");
    if (!select.ok()) return failed("read the collection's records");
    std::vector<std::string> uuids;
    Record record({}, {}, {});
    for (const int64_t row : candidates) {
        sqlite3_reset(select.handle());
        if (sqlite3_bind_int64(select.handle(), 1, row) != SQLITE_OK) return failed("read the collection's records");
        const int step = select.step();
        if (step == SQLITE_DONE) continue;  // gone meanwhile
        if (step != SQLITE_ROW) return failed("read the collection's records");
        RowCheck::StoredRow stored;
        stored.uuid = select.text(0);
        stored.identity.data = select.blob(1, stored.identity.size);
        stored.featureVector.data = select.blob(2, stored.featureVector.size);
        stored.tag.data = select.blob(3, stored.tag.size);
        if (check.problem(stored, record, false).empty() && record.identity == identity) uuids.push_back(stored.uuid);
    }
    if (!select.finalize()) return failed("read the collection's records");
    return uuids.empty() || removeRows("uuid", uuids, numRemoved, &unsettled);
}

bool SqliteDbManager::writeCollectionMetadata(const CollectionMetadataInternal& metadata) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    if (metadataTable.empty() || !openedFileInPlace() || !requireKeyForWrite(id)) return false;
    // Fixes the record written at creation in place; a collection without one, or whose record another process
    // fixed meanwhile, gains a row (the first fixed row stays the record).
    Statement update(database, "UPDATE " + quoted(metadataTable) +
                                   " SET template_size = ?, model_name = ?, model_options = ?, encryption = ? WHERE "
                                   "template_size = 0 AND rowid = (SELECT min(rowid) FROM " +
                                   quoted(metadataTable) + ")");
    const bool updated = update.ok() && update.bindInt(1, static_cast<int>(metadata.templateSize)) &&
                         update.bindText(2, metadata.modelName) &&
                         update.bindText(3, stringifyModelOptions(metadata.modelOptions)) &&
                         update.bindInt(4, metadata.encrypted ? 1 : 0) && update.run() && update.finalize();
    if (!updated) return failed("store the collection metadata");
    heldMetadata = metadata;
    if (sqlite3_changes(database) > 0) return true;
    Statement insert(database, "INSERT INTO " + quoted(metadataTable) +
                                   " (template_size, model_name, model_options, encryption, update_timestamp) "
                                   "VALUES (?, ?, ?, ?, -1)");
    return (insert.ok() && insert.bindInt(1, static_cast<int>(metadata.templateSize)) &&
            insert.bindText(2, metadata.modelName) &&
            insert.bindText(3, stringifyModelOptions(metadata.modelOptions)) &&
            insert.bindInt(4, metadata.encrypted ? 1 : 0) && insert.run() && insert.finalize()) ||
           failed("store the collection metadata");
}

bool SqliteDbManager::loadCollectionMetadata(const std::string& table, CollectionMetadataInternal& metadata) {
    metadata = CollectionMetadataInternal();
    bool hasEncryption = false;
    if (!hasColumn(table, "encryption", hasEncryption)) return false;
    Statement select(database, metadataRecordQuery(quoted(table), hasEncryption, "rowid"));
    if (!select.ok()) return false;
    if (select.step() == SQLITE_ROW)
        metadata =
            metadataRecord(select.text(0), select.text(1), select.integer(2), hasEncryption && select.integer(3) == 1);
    return select.finalize();
}

bool SqliteDbManager::countRows(const char* select, const std::string& table, uint64_t& count) {
    Statement statement(database, select + quoted(table));
    if (!statement.ok() || statement.step() != SQLITE_ROW) return false;
    count = static_cast<uint64_t>(statement.integer(0));
    return statement.finalize();
}

bool SqliteDbManager::getNumIdentities(const std::string& name, uint64_t& count) {
    return countRows("SELECT COUNT(DISTINCT identity) FROM ", name, count);
}

bool SqliteDbManager::countSealedIdentities(const std::string& name, uint64_t& count) {
    SealedIdentities sealed;
    if (!scanIdentities(database, name,
                        [&sealed](int64_t row, const uint8_t* data, std::size_t size) { sealed.add(row, data, size); }))
        return false;
    count = distinctIdentities(sealed);
    return true;
}

bool SqliteDbManager::getNumFaceprints(const std::string& name, uint64_t& count) {
    return countRows("select count(*) from ", name, count);
}

bool SqliteDbManager::readRows(RecordSink& sink, const std::string& table, RowCheck& check, int64_t& lastId,
                               std::size_t& rows) {
    lastId = 0;
    rows = 0;
    uint64_t count = 0;
    if (!getNumFaceprints(table, count)) return false;
    logger->debug("Loading {} templates from database into memory.", count);
    sink.expect(count);
    bool hasTag = false;
    if (templateCrypto && !hasColumn(table, "mac", hasTag)) return false;
    // Row by row from the statement, each straight into the sink.
    Statement select(database, std::string("SELECT rowid, uuid, identity, template") + (hasTag ? ", mac" : "") +
                                   " FROM " + quoted(table) + " ORDER BY rowid");
    if (!select.ok()) return false;
    RowCheck::StoredRow stored;
    while (select.step() == SQLITE_ROW) {
        if (++rows % PROGRESS_INTERVAL == 0) logger->trace("Loaded {} / {} templates.", rows, count);
        lastId = select.integer(0);
        stored.uuid = select.text(1);
        stored.identity.data = select.blob(2, stored.identity.size);
        stored.featureVector.data = select.blob(3, stored.featureVector.size);
        stored.tag = {};
        if (hasTag) stored.tag.data = select.blob(4, stored.tag.size);
        check.load(stored, sink);
    }
    if (!select.finalize()) return false;
    check.finishLoad();
    return true;
}

bool SqliteDbManager::loadCollection(RecordSink& sink, CollectionMetadataInternal& metadata, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    // Nothing stays selected unless this load succeeds.
    collectionTable.clear();
    metadataTable.clear();
    collectionSelected = false;
    bool exists = false;
    std::string stored;
    if (!database || !acceptName(name, false) || !findCollection(name, exists, stored)) return false;
    if (!exists) {
        logger->warn("Cannot load collection. Collection \"{}\" does not exist!", name);
        return false;
    }
    const std::string metadataName = metadataTableName(stored);
    bool complete = false;
    if (!addMissingColumns(stored, complete)) return failed("read the collection's layout");
    if (!complete)
        logger->warn(
            "Collection \"{}\" is read in the layout of an earlier version: its file cannot be written; it takes "
            "the new layout at the first write that can",
            stored);
    if (!loadCollectionMetadata(metadataName, metadata)) return failed("read the collection metadata");
    std::string id;
    bool hasKeyCheck = false;
    if (templateCrypto && !readCollectionId(stored, id, hasKeyCheck)) return failed("read the collection's key check");

    refuseEncryptionMismatch(metadata, hasKeyCheck);
    const std::string place = databaseIdentity + "/" + stored;
    bool tagged = false;
    if (templateCrypto && tagsBindName(id)) {
        if (id.empty()) refuseLostKeyCheck(place, stored);
        // A collection of an earlier version takes its id now when its rows read under this key (and the file
        // can be written); otherwise it is read as it is.
        std::string upgraded;
        if (!upgradeKey(stored, metadata, false, upgraded)) return failed("upgrade the collection's key check");
        if (!upgraded.empty()) id = upgraded;
        uint64_t tags = 0;
        bool hasTag = false;
        if (!hasColumn(stored, "mac", hasTag) || (hasTag && !countRows("SELECT COUNT(mac) FROM ", stored, tags)))
            return failed("read the collection's records");
        tagged = tags > 0;
    }

    bool hasTimestamp = false;
    if (!hasColumn(metadataName, "update_timestamp", hasTimestamp)) return failed("read the collection's layout");
    std::string timestamp;
    if (hasTimestamp && !readUpdateTimestamp(metadataName, timestamp)) return failed("read the collection's timestamp");
    if (timestamp != localUpdateTimestamp)
        logger->debug(
            "Local collection last updated {}, whereas remote collection last updated {}. Updating local "
            "collection...",
            localUpdateTimestamp, timestamp);
    // Files written before the indexes existed gain them; without them a removal reads every row.
    if (!createIndexes(stored)) failed("index the collection");

    // Once the key is proven, or once any row carries a tag, a row without one is no row of this key.
    RowCheck check = rowCheck(stored, id, metadata, !id.empty() || hasKeyCheck || tagged);
    int64_t lastId = 0;
    std::size_t rows = 0;
    if (!readRows(sink, stored, check, lastId, rows)) return failed("read the collection's records");
    // A collection of an earlier version that could not take its id yet: its rows must still read under this key.
    if (templateCrypto && id.empty() && !hasKeyCheck) keyProven(check, rows, false, stored);
    if (hasTimestamp && !readUpdateTimestamp(metadataName, timestamp)) return failed("read the collection's timestamp");
    localUpdateTimestamp = timestamp;
    collectionTable = stored;
    metadataTable = metadataName;
    collectionId = id;
    heldMetadata = metadata;
    if (!id.empty()) rememberAuthenticated(place);
    collectionSelected = true;
    return true;
}

bool SqliteDbManager::getCollectionMetadata(const std::string& name, CollectionMetadata& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!database) throw std::runtime_error(NOT_CONNECTED);
    bool exists = false;
    std::string stored;
    if (!acceptName(name, false) || !findCollection(name, exists, stored)) return false;
    if (!exists) {
        logger->warn("Cannot read collection metadata. Collection \"{}\" does not exist!", name);
        return false;
    }
    CollectionMetadataInternal metadata;
    if (!loadCollectionMetadata(metadataTableName(stored), metadata)) return false;
    if (templateCrypto && !proveKey(stored, metadata)) return false;
    if (metadata.templateSize == 0) {
        logger->warn("No templates have been enrolled into collection, therefore collection has no metadata");
        return true;
    }
    uint64_t numIdentities = 0;
    uint64_t numFaceprints = 0;
    // Enciphered identities differ even when their identities are one: they are counted deciphered.
    const bool identitiesCounted = metadata.encrypted && templateCrypto ? countSealedIdentities(stored, numIdentities)
                                                                        : getNumIdentities(stored, numIdentities);
    const bool faceprintsCounted = getNumFaceprints(stored, numFaceprints);
    if (!identitiesCounted || !faceprintsCounted) return false;
    out.num_faceprints = numFaceprints;
    out.num_identities = numIdentities;
    out.collection_name = stored;
    out.model_options = metadata.modelOptions;
    out.model_name = metadata.modelName;
    out.feature_vector_size_bytes = static_cast<uint16_t>(metadata.templateSize);
    out.encrypted = metadata.encrypted;
    return true;
}

bool SqliteDbManager::proveKey(const std::string& table, const CollectionMetadataInternal& metadata) {
    // As a load proves it: by the key check, or (a collection of an earlier version without one) by rows that read.
    std::string id;
    bool hasKeyCheck = false;
    if (!readCollectionId(table, id, hasKeyCheck)) return false;
    if (hasKeyCheck || !metadata.encrypted) return true;
    uint64_t tags = 0;
    bool hasTag = false;
    if (!hasColumn(table, "mac", hasTag) || (hasTag && !countRows("SELECT COUNT(mac) FROM ", table, tags)))
        return false;
    RowCheck check = rowCheck(table, id, metadata, tags > 0);
    RecordVisitor ignored([](const Record&) {});
    int64_t lastId = 0;
    std::size_t rows = 0;
    if (!readRows(ignored, table, check, lastId, rows)) return false;
    keyProven(check, rows, false, table);
    return true;
}

bool SqliteDbManager::getCollectionIdentities(const std::string& name,
                                              std::unordered_multimap<std::string, std::string>& identities) {
    std::lock_guard<std::mutex> lock(mutex);
    bool exists = false;
    std::string stored;
    if (!database || !acceptName(name, false) || !findCollection(name, exists, stored)) return false;
    if (!exists) {
        logger->warn("Cannot get identities. Collection \"{}\" does not exist!", name);
        return false;
    }
    CollectionMetadataInternal metadata;
    if (!loadCollectionMetadata(metadataTableName(stored), metadata)) return failed("read the collection metadata");
    bool hasKeyCheck = false;
    if (templateCrypto) {
        // Identities deciphered under another key are noise, and short noise passes for text often enough.
        std::string id;
        if (!readCollectionId(stored, id, hasKeyCheck)) return false;
    }
    // Identities read without the collection's encryption setting are ciphertext, or deciphered plain text: refused
    // as its load is.
    refuseEncryptionMismatch(metadata, hasKeyCheck);
    uint64_t count = 0;
    if (!getNumFaceprints(stored, count)) return false;
    identities.reserve(identities.size() + count);
    Statement select(database, "SELECT uuid, identity FROM " + quoted(stored));
    if (!select.ok()) return false;
    std::string identity;
    while (select.step() == SQLITE_ROW) {
        std::size_t size = 0;
        const uint8_t* data = select.blob(1, size);
        if (options.encrypt_database.enable_encryption) {
            if (size < 16) throw std::runtime_error("Error: stored identity is too short to be enciphered");
            templateCrypto->decryptBuffer(data, size, identity);
        } else {
            identity.assign(reinterpret_cast<const char*>(data), size);
        }
        identities.emplace(identity, select.text(0));
    }
    return select.finalize();
}

}  // namespace Qelvaris
