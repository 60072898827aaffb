/*
 * Validates stored rows and computes the tags and key checks that tie rows to a collection. A
 * RowCheck is built once per collection from its crypto, authenticator, id and metadata. problem()
 * checks one row's sizes and tag, deciphers or copies it, and fills a record. load() runs that
 * check on each row of a load and counts loaded, skipped and readable rows, and finishLoad() ends
 * the load with a total. The template size is fixed at construction, or by the first row checked,
 * so every later row must match it.
 */
#include "database/rowCheck.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "util/feature_vector_check.h"

namespace Qelvaris {

namespace {

// The extra bytes of an enciphered value: an encrypted row's template must be longer than this,
// and its identity at least this long.
constexpr std::size_t IV_BYTES = 16;
// A load logs this many left-out rows one by one, then only their number.
constexpr std::size_t MAX_ROW_LOG_LINES = 10;
// Each label is the first field of its tag, so row tags and key check tags of different forms are
// computed over different inputs; sizeof minus one leaves out the terminating zero.
const char ROW_TAG_LABEL[] = "stored row";
const char KEY_CHECK_LABEL[] = "collection key check";
// The labels of the forms that bind the collection's id; the older ones above bind no id. A row of an id of the
// earlier form binds the name as well.
const char ID_ROW_TAG_LABEL[] = "stored row of collection";
const char ID_ONLY_ROW_TAG_LABEL[] = "stored row of collection id";
const char ID_KEY_CHECK_LABEL[] = "key check of collection";
// The longest id a key check holds (an id of the current form is a prefix and a UUID).
constexpr std::size_t MAX_ID_BYTES = 64;

}  // namespace

// expectedBytes example: templateSize 128 with crypto gives 128 * sizeof(float) + 16 = 528 bytes;
// a templateSize of 0 leaves it 0, to be taken from the first row.
RowCheck::RowCheck(spdlog::logger& logger, const Util::Cryptography::TemplateCrypto* crypto,
                   const Util::Cryptography::RowAuthenticator* authenticator, std::string collection,
                   std::string collectionId, const DbManager::CollectionMetadataInternal& metadata, bool requireTag,
                   std::string retagId)
    : logger(logger),
      crypto(crypto),
      authenticator(authenticator),
      collection(std::move(collection)),
      collectionId(std::move(collectionId)),
      retagId(std::move(retagId)),
      modelName(metadata.modelName),
      compressed(metadata.modelOptions.fr_vector_compression),
      requireTag(requireTag),
      expectedBytes(metadata.templateSize == 0 ? 0 : metadata.templateSize * sizeof(float) + (crypto ? IV_BYTES : 0)) {}

Util::Cryptography::Digest RowCheck::rowTag(const Util::Cryptography::RowAuthenticator& authenticator,
                                            const std::string& collection, const std::string& collectionId,
                                            const std::string& uuid, Bytes identity, Bytes featureVector) {
    // Oldest form: the tag binds only the collection's name.
    if (collectionId.empty())
        return authenticator.tag({{ROW_TAG_LABEL, sizeof(ROW_TAG_LABEL) - 1},
                                  {collection.data(), collection.size()},
                                  {uuid.data(), uuid.size()},
                                  {identity.data, identity.size},
                                  {featureVector.data, featureVector.size}});
    // Earlier id form: both id and name are bound, so such rows fail their tags once the table is
    // renamed.
    if (DbManager::tagsBindName(collectionId))
        return authenticator.tag({{ID_ROW_TAG_LABEL, sizeof(ID_ROW_TAG_LABEL) - 1},
                                  {collectionId.data(), collectionId.size()},
                                  {collection.data(), collection.size()},
                                  {uuid.data(), uuid.size()},
                                  {identity.data, identity.size},
                                  {featureVector.data, featureVector.size}});
    // Current form: the name is left out, so rows keep their tags under a renamed table but fail
    // in a collection with another id.
    return authenticator.tag({{ID_ONLY_ROW_TAG_LABEL, sizeof(ID_ONLY_ROW_TAG_LABEL) - 1},
                              {collectionId.data(), collectionId.size()},
                              {uuid.data(), uuid.size()},
                              {identity.data, identity.size},
                              {featureVector.data, featureVector.size}});
}

std::vector<uint8_t> RowCheck::keyCheck(const Util::Cryptography::RowAuthenticator& authenticator,
                                        const std::string& collectionId) {
    // The id comes first and the tag last; readKeyCheck splits the stored value at the digest size
    // counted from the end.
    std::vector<uint8_t> value(collectionId.begin(), collectionId.end());
    const Util::Cryptography::Digest tag =
        collectionId.empty() ? authenticator.tag({{KEY_CHECK_LABEL, sizeof(KEY_CHECK_LABEL) - 1}})
                             : authenticator.tag({{ID_KEY_CHECK_LABEL, sizeof(ID_KEY_CHECK_LABEL) - 1},
                                                  {collectionId.data(), collectionId.size()}});
    value.insert(value.end(), tag.begin(), tag.end());
    return value;
}

bool RowCheck::readKeyCheck(const Util::Cryptography::RowAuthenticator& authenticator,
                            const std::vector<uint8_t>& stored, std::string& collectionId) {
    collectionId.clear();
    const std::size_t digestBytes = std::tuple_size<Util::Cryptography::Digest>::value;
    // An id may be from 0 to MAX_ID_BYTES long; any other length cannot be a key check this code
    // wrote.
    if (stored.size() < digestBytes || stored.size() > MAX_ID_BYTES + digestBytes) return false;
    const std::string id(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(digestBytes));
    const std::vector<uint8_t> own = keyCheck(authenticator, id);
    Util::Cryptography::Digest expected;
    // The stored value is checked by building it again from its own id and comparing only the tag
    // part.
    std::copy(own.end() - static_cast<std::ptrdiff_t>(digestBytes), own.end(), expected.begin());
    if (!Util::Cryptography::RowAuthenticator::matches(expected, stored.data() + id.size(), digestBytes)) return false;
    // Set only on a match; it was cleared first, so a false result leaves it empty.
    collectionId = id;
    return true;
}

std::string RowCheck::problem(const StoredRow& row, DbManager::Record& record, bool checkVector) {
    const std::size_t size = row.featureVector.size;
    const std::size_t overhead = crypto ? IV_BYTES : 0;
    // Example with crypto: 16 bytes is refused (no content beyond the IV), and 18 bytes is refused
    // (not whole floats).
    if (size % sizeof(float) != 0 || size <= overhead)
        return "its template is of unexpected size " + std::to_string(size) + " bytes";
    // With no size in the metadata, the first row checked fixes the size for the rest of this
    // RowCheck.
    if (expectedBytes == 0) expectedBytes = size;
    if (size != expectedBytes)
        return "its template is of unexpected size " + std::to_string(size) + " bytes where " +
               std::to_string(expectedBytes) + " are expected";
    if (crypto) {
        if (row.identity.size < IV_BYTES) return "its identity is too short to be enciphered";
        // The tag covers the stored, enciphered bytes and is checked before anything is
        // deciphered.
        if (row.tag.data) {
            const Util::Cryptography::Digest expected =
                rowTag(*authenticator, collection, collectionId, row.uuid, row.identity, row.featureVector);
            if (!Util::Cryptography::RowAuthenticator::matches(expected, row.tag.data, row.tag.size))
                return "its authentication tag does not match its fields (altered, forged or moved from elsewhere)";
        } else if (requireTag) {
            return "it carries no authentication tag";
        }
        crypto->decryptBuffer(row.featureVector.data, size, featureVector);
        crypto->decryptBuffer(row.identity.data, row.identity.size, identity);
    } else {
        // Plain collection: the bytes are copied into floats as they are.
        featureVector.resize(size / sizeof(float));
        std::memcpy(featureVector.data(), row.featureVector.data, size);
        // An empty value may come without a pointer.
        identity.assign(row.identity.size ? reinterpret_cast<const char*>(row.identity.data) : "", row.identity.size);
    }
    if (!Util::isValidUtf8(identity)) return "its identity is not UTF-8 text";
    if (checkVector) {
        std::string vectorProblem = Util::featureVectorProblem(featureVector, modelName, compressed);
        if (!vectorProblem.empty()) return vectorProblem;
    }
    // Swapped, not copied: the record's previous buffers return to the members for reuse on the
    // next row.
    record.featureVector.swap(featureVector);
    record.identity.swap(identity);
    record.uuid = row.uuid;
    return {};
}

void RowCheck::load(const StoredRow& row, DbManager::RecordSink& sink) {
    std::string reason;
    // Checked before the row itself, so the first row with a UUID is kept and later ones are
    // skipped.
    if (sink.holds(row.uuid)) {
        reason = "its UUID is held by another row of the collection";
    } else {
        // The vector check is skipped here; below, only encrypted collections run it, and only to
        // count readable rows.
        reason = problem(row, current, false);
        if (reason.empty()) {
            // Only an encrypted collection asks which rows read under its key; the matcher checks every vector.
            if (crypto && Util::featureVectorProblem(current.featureVector, modelName, compressed).empty()) {
                ++readable_;
                // New tags are computed over the stored bytes, so a later load that recomputes
                // them under retagId gets the same values.
                if (!retagId.empty())
                    retag_.emplace_back(row.uuid, rowTag(*authenticator, collection, retagId, row.uuid, row.identity,
                                                         row.featureVector));
            }
            // Remembered after it is taken, so a later row with this UUID is refused by the
            // holds() check above.
            sink.take(current);
            sink.remember(row.uuid);
            ++loaded_;
            return;
        }
    }
    // Every skip is counted, but only the first MAX_ROW_LOG_LINES skips are logged.
    if (++skipped_ <= MAX_ROW_LOG_LINES)
        logger.error("Skipping record {} of collection \"{}\": {}", row.uuid, collection, reason);
}

void RowCheck::finishLoad() {
    // When every skip was already logged one by one, no total is logged.
    if (skipped_ > MAX_ROW_LOG_LINES)
        logger.error("Skipped {} records of collection \"{}\" in all", skipped_, collection);
}

}  // namespace Qelvaris
