// Collections and 1:N identification.
#include <pybind11/stl.h>
#include <nlohmann/json.hpp>

#include "python/py_sdk.h"
#include "sdk/qv_sdk.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {
namespace py_binding {

// An identity as it comes from Python: a str, or bytes holding valid UTF-8 (other bytes match no overload).
struct IdentityText {
    // The identity's UTF-8 bytes with the length that Python reports, so an embedded NUL stays
    // part of the text rather than ending it.
    std::string text;
};

}  // namespace py_binding
}  // namespace Qelvaris

namespace pybind11 {
namespace detail {

// Lets any binding take IdentityText as a parameter. pybind11 calls load for each candidate
// overload, and a false return lets the next overload try. When no overload accepts the argument,
// the call ends in pybind11's no-matching-overload TypeError.
template <>
struct type_caster<Qelvaris::py_binding::IdentityText> {
    // Declares the value member that load fills, and shows the argument as str in generated
    // signatures even though bytes are accepted too.
    PYBIND11_TYPE_CASTER(Qelvaris::py_binding::IdentityText, _("str"));

    // The convert flag is ignored, so the same two kinds of object are accepted on both passes of
    // overload resolution. Bytes are tested first because a bytes object never passes
    // PyUnicode_Check.
    bool load(handle src, bool) {
        if (PyBytes_Check(src.ptr())) {
            const char* data = PyBytes_AS_STRING(src.ptr());
            // The size comes from the bytes object, not from a terminating NUL, so b"a\x00b"
            // yields three bytes.
            std::string text(data, static_cast<std::size_t>(PyBytes_GET_SIZE(src.ptr())));
            if (!Qelvaris::Util::isValidUtf8(text)) return false;
            value.text = std::move(text);
            return true;
        }
        // Any other object, None and ints included, is refused without any attempt at conversion.
        if (!PyUnicode_Check(src.ptr())) return false;
        Py_ssize_t size = 0;
        // The returned pointer is the UTF-8 form cached inside the str object and lives only as
        // long as that object, hence the copy into text below.
        const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        // A lone surrogate has no UTF-8 form: the UnicodeEncodeError (a ValueError) goes to the caller.
        if (!data) throw error_already_set();
        // Assigning with the explicit size keeps every byte, embedded NULs included, just as the
        // bytes branch does.
        value.text.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace Qelvaris {
namespace py_binding {

namespace {

// The listing as a JSON object from identity to the array of its UUIDs, keys in ascending byte order, "null" when
// there is no identity.
std::string identitiesToJson(std::unordered_multimap<std::string, std::string> const& identities) {
    // A default-constructed json is null. The first operator[] turns it into an object, and the
    // first push_back on a new key turns that entry into an array. With no identities it stays
    // null and dumps as "null", not {}.
    nlohmann::json listing;
    // Example: the pairs ("ann", u1), ("bob", u3), ("ann", u2) give {"ann": [u1, u2], "bob":
    // [u3]}. UUIDs of one identity keep the order in which the multimap yields them. Keys come out
    // sorted because nlohmann::json stores objects in a std::map.
    for (auto const& [identity, uuid] : identities) listing[identity].push_back(uuid);
    // Two spaces of indent per level; the result is a std::string, so it is built entirely in C++
    // while the interpreter lock is released.
    return listing.dump(2);
}

}  // namespace

// The lambda takes FilePath, so the argument can be a str or a path object, and hands only its
// text, passed through checkedPath, to the SDK.
void bindCreateDatabaseConnection(SdkClass& cls) {
    cls.def(
        "create_database_connection",
        [](SDK& sdk, FilePath const& connection) { return sdk.createDatabaseConnection(checkedPath(connection.text)); },
        py::arg("database_connection_string"), ReleaseLock(), R"doc(
        Creates a connection to a new or existing database; a database of that name is created when it does not
        exist. With the memory-only store (:class:`qvsdk.DATABASEMANAGEMENTSYSTEM` NONE) the call is not needed and
        does nothing.

        For SQLite the argument is the path of the database file. For PostgreSQL it is a connection string of libpq
        keyword=value parameters: a server on the same machine is named by the "host" parameter, a server elsewhere
        by the "hostaddr" parameter with its address; "sslmode=require" enables SSL; a hosted PostgreSQL service
        also needs the HOSTED_DATABASE environment variable set.

        Examples::

            "hostaddr=192.168.1.20 port=5432 dbname=faces user=qv password=secret"
            "host=localhost port=5432 dbname=faces user=qv password=secret"

        :param database_connection_string: the database file path (SQLite: a str or a ``pathlib.Path``) or the
            connection string (PostgreSQL).
        :return: The :class:`qvsdk.ERRORCODE`.
        )doc");
}

// Bound straight to the member function. pybind11 converts the name argument first, and only then
// does ReleaseLock's guard run the SDK call without the interpreter lock. The ErrorCode becomes
// its Python enum after the lock is back.
void bindCreateLoadCollection(SdkClass& cls) {
    cls.def("create_load_collection", &SDK::createLoadCollection, py::arg("collection_name"), ReleaseLock(), R"doc(
        Creates a new collection, or loads an existing collection of that name into memory. Equivalent to
        :meth:`qvsdk.SDK.create_collection` followed by :meth:`qvsdk.SDK.load_collection`.

        :param collection_name: the name of the collection; it must not be empty.
        :return: The :class:`qvsdk.ERRORCODE`.
        )doc");
}

// Same binding pattern as create_load_collection: one name argument in, only the ErrorCode out.
void bindCreateCollection(SdkClass& cls) {
    cls.def("create_collection", &SDK::createCollection, py::arg("collection_name"), ReleaseLock(), R"doc(
        Creates a new collection in the database. :meth:`qvsdk.SDK.load_collection` must be called before
        faceprints are enrolled into it. Creating a collection that already exists does nothing.

        :param collection_name: the name of the collection; it must not be empty.
        :return: The :class:`qvsdk.ERRORCODE`.
        )doc");
}

// Same pattern; the doc's rule that loading precedes enrolling and identifying is enforced by the
// SDK, not by this binding.
void bindLoadCollection(SdkClass& cls) {
    cls.def("load_collection", &SDK::loadCollection, py::arg("collection_name"), ReleaseLock(), R"doc(
        Loads the collection into memory. It must be called before enrolling faceprints or identifying.

        :param collection_name: the name of the collection.
        :return: The :class:`qvsdk.ERRORCODE`; an error when the collection does not exist.
        )doc");
}

void bindDeleteCollection(SdkClass& cls) {
    cls.def("delete_collection", &SDK::deleteCollection, py::arg("collection_name"), ReleaseLock(), R"doc(
        Deletes a collection from the current database.

        :param collection_name: the name of the collection.
        :return: The :class:`qvsdk.ERRORCODE`; an error when the collection does not exist.
        )doc");
}

// The UUID argument is converted as a plain string; it is the value that enroll_faceprint
// returned.
void bindRemoveByUUID(SdkClass& cls) {
    cls.def("remove_by_UUID", &SDK::removeByUUID, py::arg("UUID"), ReleaseLock(), R"doc(
        Removes one faceprint from the loaded collection.

        :param UUID: the UUID that :meth:`qvsdk.SDK.enroll_faceprint` returned for the faceprint.
        :return: The :class:`qvsdk.ERRORCODE`.
        )doc");
}

void bindRemoveByIdentity(SdkClass& cls) {
    // Takes IdentityText, unlike the collection-name bindings, so an identity can be given as a
    // str or as UTF-8 bytes, matching enroll_faceprint.
    cls.def(
        "remove_by_identity",
        [](SDK& sdk, IdentityText const& identity) {
            // Starts at 0, so Python gets 0 whenever removeByIdentity does not write the count.
            uint32_t numRemoved = 0;
            ErrorCode code = sdk.removeByIdentity(identity.text, numRemoved);
            // A std::tuple of plain C++ values can be built without the lock. pybind11 converts it
            // to the Python tuple (code, count) only after ReleaseLock's guard has ended.
            return std::make_tuple(code, numRemoved);
        },
        py::arg("identity"), ReleaseLock(), R"doc(
        Removes all faceprints of an identity from the loaded collection.

        :param identity: the identity whose faceprints are removed.
        :return: The :class:`qvsdk.ERRORCODE` and the number of faceprints removed, in that order.
        )doc");
}

void bindGetCollectionNames(SdkClass& cls) {
    cls.def(
        "get_collection_names",
        [](SDK& sdk) {
            // Filled by getCollectionNames; stl.h turns it into a Python list of str when the
            // tuple is converted.
            std::vector<std::string> names;
            ErrorCode code = sdk.getCollectionNames(names);
            return std::make_tuple(code, std::move(names));
        },
        ReleaseLock(), R"doc(
        Lists the names of all collections in the database. The names can be passed to
        :meth:`qvsdk.SDK.get_collection_metadata` and :meth:`qvsdk.SDK.get_collection_identities`.

        :return: The :class:`qvsdk.ERRORCODE` and the list of collection names, in that order.
        )doc");
}

void bindGetCollectionMetadata(SdkClass& cls) {
    cls.def(
        "get_collection_metadata",
        [](SDK& sdk, std::string const& collectionName) {
            // Default-constructed, so Python receives a CollectionMetadata object next to the code
            // even when the SDK reports an error.
            CollectionMetadata metadata;
            ErrorCode code = sdk.getCollectionMetadata(collectionName, metadata);
            return std::make_tuple(code, std::move(metadata));
        },
        py::arg("collection_name"), ReleaseLock(), R"doc(
        Returns the metadata of a collection in the database, loaded or not.

        :param collection_name: the name of the collection.
        :return: The :class:`qvsdk.ERRORCODE` and the :class:`qvsdk.CollectionMetadata`, in that order.
        )doc");
}

void bindGetCollectionIdentities(SdkClass& cls) {
    cls.def(
        "get_collection_identities",
        [](SDK& sdk, std::string const& collectionName) {
            // A multimap because one identity can own several faceprints: each entry is one
            // (identity, UUID) pair, folded into JSON arrays by identitiesToJson.
            std::unordered_multimap<std::string, std::string> identities;
            ErrorCode code = sdk.getCollectionIdentities(collectionName, identities);
            // The JSON is built inside the lambda, still without the lock, so Python receives one
            // str rather than a nested structure.
            return std::make_tuple(code, identitiesToJson(identities));
        },
        py::arg("collection_name"), ReleaseLock(), R"doc(
        Returns the identities of a collection in the database, loaded or not, with the UUIDs of their faceprints.
        This can be slow, above all for a collection that is not loaded: call it sparingly.

        :param collection_name: the name of the collection.
        :return: The :class:`qvsdk.ERRORCODE` and a JSON string mapping each identity to the list of its UUIDs
            ("null" when the collection holds no identity), in that order.
        )doc");
}

void bindEnrollFaceprint(SdkClass& cls) {
    // Takes IdentityText, so an identity given as bytes holding UTF-8 is accepted as well as a
    // str.
    cls.def("enroll_faceprint", unlocked([](SDK& sdk, Faceprint const& faceprint, IdentityText const& identity) {
                std::string uuid;
                // uuid is an output argument; Python receives (code, uuid), and that UUID is the
                // key remove_by_UUID expects.
                ErrorCode code = sdk.enrollFaceprint(faceprint, identity.text, uuid);
                return std::make_tuple(code, std::move(uuid));
            }),
            notNone("faceprint"), py::arg("identity"), R"doc(
        Enrols a faceprint into the loaded collection for a new or existing identity.

        :param faceprint: the :class:`qvsdk.Faceprint` to enrol.
        :param identity: the identity the faceprint belongs to.
        :return: The :class:`qvsdk.ERRORCODE` and the UUID of the enrolled faceprint, in that order. Keep the UUID:
            :meth:`qvsdk.SDK.remove_by_UUID` removes the faceprint by it.
        )doc");
}

void bindIdentifyTopCandidates(SdkClass& cls) {
    cls.def("identify_top_candidates",
            unlocked([](SDK& sdk, Faceprint const& faceprint, uint32_t numCandidates, float threshold) {
                std::vector<Candidate> candidates;
                bool found = false;
                // The argument order differs from Python's: the outputs candidates and found come
                // before numCandidates and threshold.
                ErrorCode code = sdk.identifyTopCandidates(faceprint, candidates, found, numCandidates, threshold);
                // Python receives (code, found, candidates). found starts false, so it stays False
                // if the SDK leaves it unset.
                return std::make_tuple(code, found, std::move(candidates));
            }),
            notNone("faceprint"), py::arg("num_candidates"), py::arg("threshold") = 0.4, R"doc(
        Returns the top match candidates in the loaded collection, at most one per identity, best first, with their
        similarity scores and match probabilities. Only candidates scoring at least ``threshold`` are returned, so
        the list may be shorter than ``num_candidates``: with the default threshold a probe usually matches one
        identity only.

        :param faceprint: the probe :class:`qvsdk.Faceprint`.
        :param num_candidates: the number of candidates to return.
        :param threshold: the similarity score above which a candidate is a match (default = 0.4). Higher
            thresholds may give faster queries. Choose it from the ROC curves of the recognition model, published
            with the model documentation.
        :return: The :class:`qvsdk.ERRORCODE`, a bool telling whether at least one match was found, and the list
            of :class:`qvsdk.Candidate`, in that order.
        )doc");
}

void bindIdentifyTopCandidate(SdkClass& cls) {
    cls.def("identify_top_candidate", unlocked([](SDK& sdk, Faceprint const& faceprint, float threshold) {
                // Default-constructed, so a probe with no match still returns a Candidate object
                // alongside found False; check found before reading it.
                Candidate candidate;
                bool found = false;
                ErrorCode code = sdk.identifyTopCandidate(faceprint, candidate, found, threshold);
                return std::make_tuple(code, found, std::move(candidate));
            }),
            notNone("faceprint"), py::arg("threshold") = 0.4, R"doc(
        Returns the top match candidate in the loaded collection with its similarity score and match probability.

        :param faceprint: the probe :class:`qvsdk.Faceprint`.
        :param threshold: the similarity score above which a candidate is a match (default = 0.4). Higher
            thresholds may give faster queries. Choose it from the ROC curves of the recognition model, published
            with the model documentation.
        :return: The :class:`qvsdk.ERRORCODE`, a bool telling whether a candidate was found, and the
            :class:`qvsdk.Candidate`, in that order.
        )doc");
}

void bindBatchIdentifyTopCandidate(SdkClass& cls) {
    // No ReleaseLock here. The py::list of flags built below needs the interpreter lock, so only
    // the search itself runs inside the scoped release.
    cls.def(
        "batch_identify_top_candidate",
        [](SDK& sdk, std::vector<Faceprint> const& faceprints, float threshold) {
            std::vector<Candidate> candidates;
            // Sized and written by batchIdentifyTopCandidate, one entry per probe in probe order.
            std::vector<uint8_t> found;
            // Assigned inside the release block, before anything reads it.
            ErrorCode code;
            {
                // The flags are bytes natively (one per probe, written by the searching thread); the lock is
                // released here rather than by a call guard so that they become Python bools once it is back.
                py::gil_scoped_release release;
                // The faceprints vector was already copied out of the Python list during argument
                // loading, so the search touches no Python object.
                code = sdk.batchIdentifyTopCandidate(faceprints, candidates, found, threshold);
            }
            py::list flags;
            // Example: the bytes {1, 0, 1} become [True, False, True]; any nonzero byte counts as
            // True.
            for (uint8_t flag : found) flags.append(py::bool_(flag != 0));
            // candidates stays a C++ vector here and becomes a list of Candidate when pybind11
            // converts the returned tuple.
            return std::make_tuple(code, std::move(flags), std::move(candidates));
        },
        py::arg("faceprints"), py::arg("threshold") = 0.4, R"doc(
        Returns the top match candidate for each probe of a list, as :meth:`qvsdk.SDK.identify_top_candidate` does
        for one, running the searches in parallel for throughput.

        :param faceprints: the list of probe :class:`qvsdk.Faceprint`.
        :param threshold: the similarity score above which a candidate is a match (default = 0.4). Higher
            thresholds may give faster queries. Choose it from the ROC curves of the recognition model, published
            with the model documentation.
        :return: The :class:`qvsdk.ERRORCODE`, the list of bools telling for each probe whether a candidate was
            found, and the list of :class:`qvsdk.Candidate`, in that order, both in probe order.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
