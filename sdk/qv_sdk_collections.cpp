// SDK operations on collections and 1:N identification: thin layers over the process-wide matcher that add the
// name check, the warning about 1:1 models, the match probabilities and the parallel loop of batch searches.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <spdlog/logger.h>

#include "matcher/matcher.h"
#include "modules/face_recognizer.h"
#include "modules/recognition_models.h"
#include "nn/parallel.h"
#include "sdk/impl.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {

namespace {

// What a batch tells the worker pool each probe costs (values touched): enough that every probe may take a
// thread, asleep or not, as a 1:N search does at any collection size worth sharing.
constexpr size_t BATCH_PROBE_WORK = size_t(4) << 20;

// Probes searched at once: the SDK's thread count, by the rule every parallel part of the SDK follows.
int batchThreads(InternalConfig const& config) { return static_cast<int>(config.numThreads); }

void requireCollectionName(std::string const& collectionName) {
    if (collectionName.empty()) throw std::runtime_error("Collection name cannot be empty");
}

// Maps the faceprint's model name (runtime_error "Unsupported model name: ..." for a name the recogniser does not
// know, the empty name included) and, the first time the calling operation meets a model meant for 1:1 matching,
// warns that 1:N accuracy suffers. `isFirst` is the operation's own process-wide flag; testing and clearing it is
// one atomic step, so each operation warns once.
void checkModelFor1toN(Faceprint const& faceprint, std::atomic<bool>& isFirst, spdlog::logger& logger) {
    // The exception names the model; an empty name would leave it saying nothing.
    if (faceprint.model_name.empty()) logger.error("Cannot use the faceprint: the faceprint names no model");
    const FacialRecognitionModel model = FaceRecognizer::getModel(faceprint.model_name);
    if (findRecognitionModel(model)->oneToOneOnly && isFirst.exchange(false))
        logger.warn(
            "You are attempting to use a model intended for 1 to 1 matching for 1 to N matching. This will result "
            "in reduced accuracy. Please consider using a more accurate model");
}

// A candidate that was not found keeps no score.
void scoreCandidate(Candidate& candidate, bool found, std::string const& modelName) {
    if (found) {
        candidate.match_probability = SDK::Impl::getMatchProbability(candidate.similarity_measure, modelName);
    } else {
        candidate.similarity_measure = 0.f;
        candidate.match_probability = 0.f;
    }
}

}  // namespace

ErrorCode SDK::createDatabaseConnection(std::string const& connectionString) {
    // The memory-only store has nothing to connect to; the loaded collection stays.
    if (impl->options.dbms == DatabaseManagementSystem::NONE) return ErrorCode::NO_ERROR;
    return impl->getMatcher()->connectFor(impl->collectionCaller, connectionString);
}

ErrorCode SDK::createCollection(std::string const& collectionName) {
    requireCollectionName(collectionName);
    return impl->getMatcher()->createCollection(collectionName);
}

ErrorCode SDK::loadCollection(std::string const& collectionName) {
    Matcher* matcher = impl->getMatcher();
    return matcher->loadFor(impl->collectionCaller, [&] { return matcher->loadCollection(collectionName); });
}

ErrorCode SDK::createLoadCollection(std::string const& collectionName) {
    // No check of the name here: an empty one goes to the matcher, whose store refuses it.
    Matcher* matcher = impl->getMatcher();
    ErrorCode code;
    try {
        code = matcher->createCollection(collectionName);
    } catch (...) {
        matcher->unloadCollection();
        throw;
    }
    if (code != ErrorCode::NO_ERROR) {
        // Like a failed load: the collection loaded before must not take the enrolments meant for this one.
        matcher->unloadCollection();
        return code;
    }
    return matcher->loadFor(impl->collectionCaller, [&] { return matcher->loadCollection(collectionName); });
}

ErrorCode SDK::deleteCollection(std::string const& collectionName) {
    return impl->getMatcher()->deleteCollection(collectionName);
}

ErrorCode SDK::removeByUUID(std::string const& UUID) { return impl->getMatcher()->removeByUUID(UUID); }

ErrorCode SDK::removeByIdentity(std::string const& identity, uint32_t& numRemoved) {
    return impl->getMatcher()->removeByIdentity(identity, numRemoved);
}

ErrorCode SDK::enrollFaceprint(Faceprint const& faceprint, std::string const& identity, std::string& UUID) {
    static std::atomic<bool> isFirst{true};
    checkModelFor1toN(faceprint, isFirst, *impl->logger);
    return impl->getMatcher()->enrollIdentity(faceprint, identity, UUID);
}

ErrorCode SDK::getCollectionNames(std::vector<std::string>& names) {
    return impl->getMatcher()->getCollectionNames(names);
}

ErrorCode SDK::getCollectionMetadata(std::string const& collectionName, CollectionMetadata& metadata) {
    return impl->getMatcher()->getCollectionMetadata(collectionName, metadata);
}

ErrorCode SDK::getCollectionIdentities(std::string const& collectionName,
                                       std::unordered_multimap<std::string, std::string>& identities) {
    return impl->getMatcher()->getCollectionIdentities(collectionName, identities);
}

ErrorCode SDK::identifyTopCandidate(Faceprint const& faceprint, Candidate& candidate, bool& found, float threshold) {
    static std::atomic<bool> isFirst{true};
    checkModelFor1toN(faceprint, isFirst, *impl->logger);
    const ErrorCode code = impl->getMatcher()->identifyTopCandidate(faceprint, candidate, found, threshold);
    scoreCandidate(candidate, found, faceprint.model_name);
    return code;
}

ErrorCode SDK::identifyTopCandidates(Faceprint const& faceprint, std::vector<Candidate>& candidates, bool& found,
                                     uint32_t numCandidates, float threshold) {
    static std::atomic<bool> isFirst{true};
    if (numCandidates == 0) {
        impl->logger->error("The number of requested candidates must be at least 1");
        found = false;
        return ErrorCode::FAILED;
    }
    checkModelFor1toN(faceprint, isFirst, *impl->logger);
    candidates.clear();

    // One candidate is the single best search, whose threshold is strict.
    if (numCandidates == 1) {
        Candidate candidate;
        const ErrorCode code = identifyTopCandidate(faceprint, candidate, found, threshold);
        if (found) candidates.push_back(std::move(candidate));
        return code;
    }

    const ErrorCode code =
        impl->getMatcher()->identifyTopCandidates(faceprint, candidates, found, numCandidates, threshold);
    if (code == ErrorCode::NO_ERROR)
        for (Candidate& candidate : candidates) scoreCandidate(candidate, true, faceprint.model_name);
    return code;
}

ErrorCode SDK::batchIdentifyTopCandidate(std::vector<Faceprint> const& faceprints, std::vector<Candidate>& candidates,
                                         std::vector<uint8_t>& found, float threshold) {
    static std::atomic<bool> isFirst{true};
    candidates.clear();
    found.clear();
    if (faceprints.empty()) return ErrorCode::NO_ERROR;

    checkModelFor1toN(faceprints.front(), isFirst, *impl->logger);
    Matcher* matcher = impl->getMatcher();
    const int count = static_cast<int>(faceprints.size());
    candidates.resize(faceprints.size());
    // A byte per probe: each thread writes only the slots of its own probes, never a word shared with another.
    found.assign(faceprints.size(), 0);

    // No exception may leave a worker: the first one thrown is kept and raised after the loop. A probe
    // the matcher refuses, or one that does not fit the collection's metadata, is not found, with an empty
    // candidate, and makes the batch's code FAILED; the other probes keep their answers.
    std::exception_ptr failure;
    std::mutex failureMutex;
    std::atomic<bool> refused{false};
    // One probe per item on the runtime's workers, each worth a thread of its own: a probe is a whole 1:N search.
    ncnn::parallel_for(count, batchThreads(impl->internalConfig), faceprints.size() * BATCH_PROBE_WORK,
                       [&](int i, int) {
                           try {
                               bool probeFound = false;
                               if (matcher->identifyTopCandidate(faceprints[i], candidates[i], probeFound, threshold) !=
                                   ErrorCode::NO_ERROR) {
                                   refused = true;
                                   probeFound = false;
                                   candidates[i] = Candidate();
                               }
                               found[i] = probeFound;
                           } catch (Matcher::MetadataMismatch const& e) {
                               impl->logger->error("Probe {} of the batch: {}", i, e.what());
                               refused = true;
                               candidates[i] = Candidate();
                           } catch (...) {
                               std::lock_guard<std::mutex> lock(failureMutex);
                               if (!failure) failure = std::current_exception();
                           }
                       });
    if (failure) {
        candidates.clear();
        found.clear();
        std::rethrow_exception(failure);
    }

    for (size_t i = 0; i < faceprints.size(); i++) scoreCandidate(candidates[i], found[i], faceprints[i].model_name);
    return refused ? ErrorCode::FAILED : ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
