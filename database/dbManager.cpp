#include "database/dbManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include <uuid/uuid.h>
#include <nlohmann/json.hpp>

#include "database/rowCheck.h"
#include "nn/cpus.h"
#include "util/crypto.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {
const std::string METADATA_SUFFIX = "_metadata";
const std::string OPTIONS_NONE = "none";
const std::string OPTIONS_COMPRESSED = "matchSpeedOpt";
// What begins an id of the current form; an id of the earlier form is a bare UUID.
const std::string CURRENT_ID_PREFIX = "id-";
constexpr std::size_t IV_BYTES = std::tuple_size<Util::Cryptography::IV>::value;
// Identities are deciphered on up to this many threads, each taking at least this many values (a scan's batch).
constexpr std::size_t MAX_DECIPHER_THREADS = 4;
constexpr std::size_t MIN_VALUES_PER_THREAD = 16384;

// Runs `work(begin, end, slice)` over [0, count) in a few slices on threads of their own (the first on the caller's);
// the first exception of a slice is rethrown once all ended.
void inSlices(std::size_t count, const std::function<void(std::size_t, std::size_t, unsigned)>& work,
              unsigned& slices) {
    const unsigned hardware = static_cast<unsigned>(ncnn::usable_cpus());
    slices = static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>({MAX_DECIPHER_THREADS, hardware, count / MIN_VALUES_PER_THREAD})));
    std::vector<std::exception_ptr> errors(slices);
    const auto run = [&](unsigned slice) {
        try {
            work(count * slice / slices, count * (slice + 1) / slices, slice);
        } catch (...) {
            errors[slice] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(slices - 1);
    for (unsigned slice = 1; slice < slices; ++slice) threads.emplace_back(run, slice);
    run(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}
}  // namespace

DbManager::Record::Record(const std::vector<float>& featureVector, const std::string& identity, const std::string& uuid)
    : featureVector(featureVector), identity(identity), uuid(uuid) {}

DbManager::RecordSink::~RecordSink() = default;

void DbManager::RecordSink::expect(std::size_t) {}

bool DbManager::RecordSink::holds(const std::string& uuid) const { return uuids.count(uuid) > 0; }

void DbManager::RecordSink::remember(const std::string& uuid) { uuids.insert(uuid); }

DbManager::DbManager(std::shared_ptr<spdlog::logger> logger, ConfigurationOptions options)
    : logger(std::move(logger)), options(std::move(options)) {
    const EncryptDatabase& encryption = this->options.encrypt_database;
    if (!encryption.enable_encryption) return;
    if (encryption.key.empty()) throw std::runtime_error("Must provide encryption key if encryption is enabled");
    Util::Cryptography::Digest digest;
    Util::Cryptography::sha256(encryption.key, digest);
    Util::Cryptography::Key key;
    std::memcpy(key.data(), digest.data(), key.size());
    templateCrypto = std::make_unique<Util::Cryptography::TemplateCrypto>(key);
    // The tag key is drawn from the whole digest through the tag function itself, under a label of its own: it
    // tells nothing of the cipher key, and the cipher key nothing of it.
    static const char label[] = "stored row authentication key";
    rowAuthenticator = std::make_unique<Util::Cryptography::RowAuthenticator>(
        Util::Cryptography::RowAuthenticator(digest).tag({{label, sizeof(label) - 1}}));
}

RowCheck DbManager::rowCheck(const std::string& collectionName, const std::string& collectionId,
                             const CollectionMetadataInternal& metadata, bool requireTag, std::string retagId) const {
    return RowCheck(*logger, templateCrypto.get(), rowAuthenticator.get(), collectionName, collectionId, metadata,
                    requireTag, std::move(retagId));
}

std::vector<uint8_t> DbManager::keyCheck(const std::string& collectionId) const {
    return RowCheck::keyCheck(*rowAuthenticator, collectionId);
}

std::string DbManager::collectionIdOf(const std::vector<uint8_t>& stored, const std::string& collectionName) const {
    std::string id;
    if (stored.empty() || RowCheck::readKeyCheck(*rowAuthenticator, stored, id)) return id;
    const std::string message = keyCheckMismatch(collectionName);
    logger->error("{}", message);
    throw std::runtime_error(message);
}

bool DbManager::keyProven(const RowCheck& check, std::size_t rows, bool proveKey,
                          const std::string& collectionName) const {
    if (rows > 0 && check.readable() == 0) {
        const std::string message = noRowReads(collectionName);
        logger->error("{}", message);
        throw std::runtime_error(message);
    }
    // An empty collection takes its key check at its first write.
    return rows > 0 || proveKey;
}

std::string DbManager::encryptionMismatch(const CollectionMetadataInternal& metadata, bool hasKeyCheck) const {
    if ((metadata.templateSize == 0 && !hasKeyCheck) ||
        metadata.encrypted == options.encrypt_database.enable_encryption)
        return {};
    return metadata.encrypted ? "Error, trying to load encrypted database. Must enable encryption in SDK."
                              : "Error, trying to load un-encrypted database. Must disable encryption in SDK.";
}

void DbManager::refuseEncryptionMismatch(const CollectionMetadataInternal& metadata, bool hasKeyCheck) const {
    const std::string message = encryptionMismatch(metadata, hasKeyCheck);
    if (!message.empty()) throw std::runtime_error(message);
}

bool DbManager::upgradeKey(KeySteps& steps, const CollectionMetadataInternal& metadata, bool proveKey,
                           std::string& id) {
    id.clear();
    // Another process may have given the collection its id since it was looked at: that one stays.
    std::string earlier;
    bool hasKeyCheck = false;
    if (!steps.readId(earlier, hasKeyCheck)) return false;
    if (!tagsBindName(earlier)) {
        id = earlier;
        return true;
    }
    // Rows of an older key check, or beside tagged ones, must carry their (older) tags to be read.
    bool tagged = false;
    if (!steps.anyTagged(tagged)) return false;
    const std::string newId = newCollectionId();
    RowCheck check = rowCheck(steps.table, earlier, metadata, hasKeyCheck || tagged, newId);
    std::size_t rows = 0;
    if (!steps.readRows(check, rows)) return false;
    // A key check of this key whose collection has rows and none that reads: their tags bind another name (the
    // collection was renamed, or restored under another name, before it was upgraded). Under a new id they would
    // never read again, whatever the name: nothing is written, and the load is refused.
    if (hasKeyCheck && rows > 0 && check.readable() == 0) {
        const std::string message = renamedBeforeUpgrade(steps.table);
        logger->error("{}", message);
        throw std::runtime_error(message);
    }
    // An id of the earlier form proved the key with its key check already.
    if (earlier.empty() && !keyProven(check, rows, proveKey, steps.table)) return true;
    if (!steps.writeUpgrade(newId, check)) return false;
    id = newId;
    logger->info("Collection \"{}\" took its id and key check and the tags of {} records", steps.table,
                 check.retag().size());
    return true;
}

bool DbManager::requireKeyForWrite(KeySteps& steps, std::string& id) {
    id.clear();
    bool hasKeyCheck = false;
    if (templateCrypto && !steps.readId(id, hasKeyCheck)) return false;
    // A collection of the other setting in place of the one loaded (deleted and made again, or restored, by a
    // process of that setting): what this process wrote there, no process of either setting could read.
    CollectionMetadataInternal stored;
    if (!steps.readRecord(stored)) return false;
    const std::string mismatch = encryptionMismatch(stored, hasKeyCheck);
    if (!mismatch.empty()) {
        logger->error("Collection \"{}\" is stored with the other encryption setting now; nothing was written: {}",
                      steps.table, mismatch);
        throw std::runtime_error(mismatch);
    }
    if (!templateCrypto || !tagsBindName(id)) return true;
    if (id.empty() && !collectionId.empty()) {
        // This process held the collection with its id, and its metadata record (which holds the key check) is gone
        // or holds an older key check: removed by hand, or replaced by an older one. It is written again as held.
        logger->warn("Collection \"{}\" lost its key check while loaded; it is written again as held", steps.table);
        if (!steps.restoreKeyCheck()) return false;
        id = collectionId;
        return true;
    }
    // A collection without a current key check: its rows, if any, must read under this key before it takes an
    // id, a key check and its rows' tags.
    const std::string earlier = id;
    if (!steps.upgradeForWrite(id)) return false;
    // A store that cannot write the key check keeps the earlier form, in which its rows are still written.
    if (id.empty()) id = earlier;
    return !id.empty() || steps.keyCheckUnwritable();
}

std::string DbManager::newCollectionId() { return CURRENT_ID_PREFIX + generateUUID(); }

bool DbManager::tagsBindName(const std::string& collectionId) {
    return collectionId.compare(0, CURRENT_ID_PREFIX.size(), CURRENT_ID_PREFIX) != 0;
}

void DbManager::SealedIdentities::add(int64_t row, const uint8_t* data, std::size_t size) {
    values.append(reinterpret_cast<const char*>(data), size);
    ends.push_back(values.size());
    rows.push_back(row);
}

const uint8_t* DbManager::SealedIdentities::data(std::size_t i) const {
    return reinterpret_cast<const uint8_t*>(values.data()) + (i == 0 ? 0 : ends[i - 1]);
}

std::size_t DbManager::SealedIdentities::bytes(std::size_t i) const { return ends[i] - (i == 0 ? 0 : ends[i - 1]); }

struct DbManager::IdentityScan::Batch {
    std::thread thread;
    std::vector<int64_t> rows;
    std::exception_ptr error;
};

DbManager::IdentityScan::IdentityScan(const DbManager& store, std::string identity)
    : crypto(*store.templateCrypto), identity(std::move(identity)) {}

DbManager::IdentityScan::~IdentityScan() {
    for (const std::unique_ptr<Batch>& batch : running) batch->thread.join();
}

void DbManager::IdentityScan::add(int64_t row, const uint8_t* data, std::size_t size) {
    // A value enciphers to its own length plus the IV.
    if (size != identity.size() + IV_BYTES) return;
    pending.add(row, data, size);
    if (pending.size() >= MIN_VALUES_PER_THREAD) launch();
}

void DbManager::IdentityScan::collectOldest() {
    const std::unique_ptr<Batch> oldest = std::move(running.front());
    running.erase(running.begin());
    oldest->thread.join();
    if (oldest->error) std::rethrow_exception(oldest->error);
    found.insert(found.end(), oldest->rows.begin(), oldest->rows.end());
}

void DbManager::IdentityScan::launch() {
    if (running.size() == MAX_DECIPHER_THREADS) collectOldest();
    auto batch = std::make_unique<Batch>();
    Batch& made = *batch;
    made.thread = std::thread([this, &made, values = std::move(pending)] {
        try {
            std::string plain;
            for (std::size_t i = 0; i < values.size(); ++i) {
                crypto.decryptBuffer(values.data(i), values.bytes(i), plain);
                if (plain == identity) made.rows.push_back(values.row(i));
            }
        } catch (...) {
            made.error = std::current_exception();
        }
    });
    pending = SealedIdentities();
    running.push_back(std::move(batch));
}

std::vector<int64_t> DbManager::IdentityScan::finish() {
    if (pending.size() > 0) launch();
    while (!running.empty()) collectOldest();
    return std::move(found);
}

std::size_t DbManager::distinctIdentities(const SealedIdentities& sealed) const {
    unsigned slices = 1;
    std::vector<std::unordered_set<std::string>> seen(MAX_DECIPHER_THREADS);
    inSlices(
        sealed.size(),
        [&](std::size_t begin, std::size_t end, unsigned slice) {
            std::string plain;
            for (std::size_t i = begin; i < end; ++i) {
                // A value too short to hold its IV is none this store wrote, and no identity.
                if (sealed.bytes(i) < IV_BYTES) continue;
                templateCrypto->decryptBuffer(sealed.data(i), sealed.bytes(i), plain);
                seen[slice].insert(plain);
            }
        },
        slices);
    for (unsigned slice = 1; slice < slices; ++slice) seen[0].insert(seen[slice].begin(), seen[slice].end());
    return seen[0].size();
}

void DbManager::rememberAuthenticated(const std::string& place) {
    std::lock_guard<std::mutex> lock(authenticatedMutex);
    authenticated.insert(place);
}

void DbManager::forgetAuthenticated(const std::string& place) {
    std::lock_guard<std::mutex> lock(authenticatedMutex);
    authenticated.erase(place);
}

void DbManager::refuseLostKeyCheck(const std::string& place, const std::string& collectionName) const {
    {
        std::lock_guard<std::mutex> lock(authenticatedMutex);
        if (!authenticated.count(place)) return;
    }
    const std::string message = lostKeyCheck(collectionName);
    logger->error("{}", message);
    throw std::runtime_error(message);
}

std::string DbManager::databaseReached(const std::string&) { return {}; }

std::string DbManager::connectedDatabase() { return {}; }

bool DbManager::reachesConnectedDatabase(const std::string& connectionString) {
    std::string current;
    if (!getDatabaseConnectionString(current)) return false;
    if (current == connectionString) return true;
    const std::string reached = connectedDatabase();
    return !reached.empty() && reached == databaseReached(connectionString);
}

std::string DbManager::metadataTableName(const std::string& name) { return name + METADATA_SUFFIX; }

std::string DbManager::metadataRecordOrder(const char* order) {
    return std::string(" ORDER BY template_size = 0, ") + order + " LIMIT 1";
}

std::string DbManager::metadataRecordQuery(const std::string& table, bool withEncryption, const char* order) {
    return std::string("SELECT model_name, model_options, template_size") + (withEncryption ? ", encryption" : "") +
           " FROM " + table + metadataRecordOrder(order);
}

DbManager::CollectionMetadataInternal DbManager::metadataRecord(const std::string& modelName,
                                                                const std::string& options, int64_t templateSize,
                                                                bool encrypted) {
    if (templateSize < 0) throw std::runtime_error("Error, collection metadata holds a negative template size");
    CollectionMetadataInternal metadata;
    metadata.modelName = modelName;
    metadata.modelOptions = destringifyModelOptions(options);
    metadata.templateSize = static_cast<uint64_t>(templateSize);
    metadata.encrypted = encrypted;
    return metadata;
}

std::string DbManager::keyCheckMismatch(const std::string& collectionName) {
    return "Error: encrypted collection \"" + collectionName +
           "\" was written under another key; the database key is likely wrong";
}

std::string DbManager::noRowReads(const std::string& collectionName) {
    return "Error: no record of encrypted collection \"" + collectionName +
           "\" can be read with this key; the database key is likely wrong";
}

std::string DbManager::renamedBeforeUpgrade(const std::string& collectionName) {
    return "Error: no record of encrypted collection \"" + collectionName +
           "\" reads under this name, though its key check is this key's: it was most likely renamed, or restored "
           "under another name, while an earlier version held it. Nothing was changed; load it under its former "
           "name (rename both of its tables back) so that every record takes its new tag, then rename it";
}

std::string DbManager::lostKeyCheck(const std::string& collectionName) {
    return "Error: encrypted collection \"" + collectionName +
           "\" was held with its key check, which is gone or of an earlier form now: the collection was stripped "
           "or replaced, and is not taken as one of an earlier version";
}

DbManager::~DbManager() = default;

bool DbManager::sameCollectionName(const std::string& a, const std::string& b) const { return a == b; }

void DbManager::registerMatcher(CollectionMatcher*) {}

bool DbManager::resumeCollection(const std::string&) { return false; }

bool DbManager::isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string DbManager::generateUUID() {
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

bool DbManager::isMetadataTable(const std::string& tableName) {
    return tableName.size() >= METADATA_SUFFIX.size() &&
           tableName.compare(tableName.size() - METADATA_SUFFIX.size(), METADATA_SUFFIX.size(), METADATA_SUFFIX) == 0;
}

std::string DbManager::collectionNameProblem(const std::string& name, bool creating) {
    if (name.empty()) return "Collection name must not be empty";
    if (isMetadataTable(name))
        return "Collection name \"" + name + "\" must not end with \"" + METADATA_SUFFIX +
               "\", the suffix of a collection's metadata table";
    if (!creating) return {};
    // Upper-case letters pass here; the PostgreSQL store refuses them itself.
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    std::string prefix = name.substr(0, 7);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!allowed || name.size() > MAX_COLLECTION_NAME_BYTES || prefix == "sqlite_")
        return "Collection name \"" + name + "\" must be 1 to " + std::to_string(MAX_COLLECTION_NAME_BYTES) +
               " characters from a-z, 0-9, '_', '-' and (in SQLite) A-Z, not beginning with \"sqlite_\"";
    return {};
}

std::string DbManager::stringifyModelOptions(const ModelOptions& modelOptions) {
    return modelOptions.fr_vector_compression ? OPTIONS_COMPRESSED : OPTIONS_NONE;
}

ModelOptions DbManager::destringifyModelOptions(const std::string& word) {
    ModelOptions modelOptions;
    if (word == OPTIONS_COMPRESSED)
        modelOptions.fr_vector_compression = true;
    else if (word != OPTIONS_NONE)
        throw std::runtime_error("Unexpected model option: " + word);
    return modelOptions;
}

std::string DbManager::faceprintToJson(const Faceprint& faceprint) {
    nlohmann::json json = nlohmann::json::object();
    json["sdk_version"] = faceprint.sdk_version;
    json["model_name"] = faceprint.model_name;
    json["model_options"] = stringifyModelOptions(faceprint.model_options);
    const std::vector<float>& vector = faceprint.feature_vector;
    if (faceprint.model_options.fr_vector_compression) {
        // The packed 16-bit values travel as their raw bytes in memory order.
        std::vector<uint8_t> bytes(vector.size() * sizeof(float));
        if (!bytes.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
        json["feature_vector"] = bytes;
    } else {
        // Widened to double without change of value. JSON has no number for NaN or the infinities: such a vector
        // is refused rather than written as a text that reads back as something else.
        for (size_t i = 0; i < vector.size(); i++) {
            if (!std::isfinite(vector[i]))
                throw std::runtime_error("The feature vector holds " + std::to_string(vector[i]) + " at index " +
                                         std::to_string(i) + ", which JSON cannot carry");
        }
        json["feature_vector"] = std::vector<double>(vector.begin(), vector.end());
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

ErrorCode DbManager::jsonToFaceprint(const std::string& text, Faceprint& faceprint) {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) return ErrorCode::FAILED;
    for (const char* key : {"sdk_version", "model_name", "model_options", "feature_vector"})
        if (!json.contains(key)) return ErrorCode::FAILED;

    // The parser takes UTF-8 only, but "\u0000" makes a NUL: the names are held to the rule for a faceprint's
    // fields that the Python setters and pickled states follow too.
    Faceprint names;
    names.model_name = json.at("model_name").get<std::string>();
    names.sdk_version = json.at("sdk_version").get<std::string>();
    const std::string problem = Util::faceprintStateProblem(names);
    if (!problem.empty()) throw std::runtime_error("The faceprint's JSON text is refused: " + problem);
    faceprint.model_name = std::move(names.model_name);
    faceprint.sdk_version = std::move(names.sdk_version);
    faceprint.model_options = destringifyModelOptions(json.at("model_options").get<std::string>());
    faceprint.feature_vector.clear();

    const nlohmann::json& vector = json.at("feature_vector");
    if (faceprint.model_options.fr_vector_compression) {
        // Bytes only: a number outside 0..255 (or not a whole number) is no byte, and converting it would be
        // undefined.
        if (!vector.is_array()) return ErrorCode::FAILED;
        std::vector<uint8_t> bytes;
        bytes.reserve(vector.size());
        for (const nlohmann::json& value : vector) {
            if (!value.is_number_unsigned() || value.get<uint64_t>() > 255) return ErrorCode::FAILED;
            bytes.push_back(static_cast<uint8_t>(value.get<uint64_t>()));
        }
        // A byte count that is not a multiple of 4 leaves its trailing bytes out.
        faceprint.feature_vector.resize(bytes.size() / sizeof(float));
        if (!faceprint.feature_vector.empty())
            std::memcpy(faceprint.feature_vector.data(), bytes.data(), faceprint.feature_vector.size() * sizeof(float));
    } else {
        faceprint.feature_vector = vector.get<std::vector<float>>();
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
