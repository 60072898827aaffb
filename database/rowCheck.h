// The one check of a stored row: used by both database stores when they load a collection or remove an identity,
// and by the PostgreSQL listener when it reads back the rows that change notices name. A row that is damaged,
// of the wrong size, not text where text is due, not a faceprint of the collection's model, or whose tag does not
// bind its fields to each other and to the collection, never becomes a record.
//
// An encrypted collection's key check holds the collection's id, a random value made with the key check, and the
// tag of that id: every row's tag binds the id, so a row copied from another collection (another schema, another
// file, the same name) fails it, while the collection keeps its rows under another name (a renamed table, a file
// restored as another). Collections of an earlier version have no key check, or one of an older form: without an
// id, whose tags bind the collection's name alone, or with an id of the earlier form, whose tags bind the name as
// well as the id; they are read as they are and take a new id, and their rows new tags, when they are upgraded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "database/dbManager.h"
#include "util/crypto.h"

namespace Qelvaris {

class RowCheck {
  public:
    // A stored value as the store's client library hands it; `data` is null for an SQL NULL.
    struct Bytes {
        const uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    struct StoredRow {
        std::string uuid;
        Bytes identity;
        Bytes featureVector;
        Bytes tag;  // encrypted collections only
    };

    // `crypto` and `authenticator` are null for a plain collection. `collectionId`: the id the stored tags bind
    // (empty: the older form). `requireTag`: a row without a tag is refused (the collection's key is proven and
    // its rows carry tags); otherwise such a row is an older one and passes on its other checks. `retagId`, when
    // not empty: the id the collection is being given; every row that reads under the key is listed in `retag`
    // with its tag under that id.
    RowCheck(spdlog::logger& logger, const Util::Cryptography::TemplateCrypto* crypto,
             const Util::Cryptography::RowAuthenticator* authenticator, std::string collection,
             std::string collectionId, const DbManager::CollectionMetadataInternal& metadata, bool requireTag,
             std::string retagId = {});

    // Why the row cannot be a record of the collection, or empty, with `record` filled. `checkVector` adds the
    // check that the vector is a faceprint of the collection's model.
    std::string problem(const StoredRow& row, DbManager::Record& record, bool checkVector);

    // One row of a load: hands its record to `sink`, or logs why it is left out (the first few one by one). A second
    // row with a UUID that the sink holds already is left out too. The vector is left to the matcher's own check, but
    // only a row whose vector passes it counts as read under the key (`readable`, `untagged`).
    void load(const StoredRow& row, DbManager::RecordSink& sink);
    // After the last row of a load: the number of rows left out, when not each was logged.
    void finishLoad();

    std::size_t loaded() const { return loaded_; }
    std::size_t skipped() const { return skipped_; }
    // Rows of the load that read as faceprints of the collection: what proves a key.
    std::size_t readable() const { return readable_; }
    // With a `retagId`: the UUIDs of readable rows with the tags they take under it.
    const std::vector<std::pair<std::string, Util::Cryptography::Digest>>& retag() const { return retag_; }

    // The tag of a row as stored: over the collection's id (without one, its name; with an id of the earlier form,
    // its name as well), the UUID and the stored identity and template.
    static Util::Cryptography::Digest rowTag(const Util::Cryptography::RowAuthenticator& authenticator,
                                             const std::string& collection, const std::string& collectionId,
                                             const std::string& uuid, Bytes identity, Bytes featureVector);
    // The value that an encrypted collection keeps to tell the key it was written under: `collectionId` followed
    // by its tag, or (empty id) the older form, a tag of no id.
    static std::vector<uint8_t> keyCheck(const Util::Cryptography::RowAuthenticator& authenticator,
                                         const std::string& collectionId);
    // What a stored key check value holds: true when it is this key's, with the collection's id (empty for the
    // older form); false when it is another key's.
    static bool readKeyCheck(const Util::Cryptography::RowAuthenticator& authenticator,
                             const std::vector<uint8_t>& stored, std::string& collectionId);

  private:
    spdlog::logger& logger;
    const Util::Cryptography::TemplateCrypto* crypto;
    const Util::Cryptography::RowAuthenticator* authenticator;
    std::string collection;
    std::string collectionId;
    std::string retagId;
    std::string modelName;
    bool compressed;
    bool requireTag;
    std::size_t expectedBytes;  // 0: taken from the first row
    std::size_t loaded_ = 0;
    std::size_t skipped_ = 0;
    std::size_t readable_ = 0;
    std::vector<std::pair<std::string, Util::Cryptography::Digest>> retag_;
    std::vector<float> featureVector;
    std::string identity;
    // The record of the row in hand; its buffers and those above trade places at each row, so that a load
    // allocates nothing per row.
    DbManager::Record current{{}, {}, {}};
};

}  // namespace Qelvaris
