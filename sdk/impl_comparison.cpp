// Comparison of two faceprints: both vectors checked as any faceprint from outside is, then their similarity and
// match probability.
#include <string>

#include "matcher/matcher.h"
#include "sdk/impl.h"
#include "util/feature_vector_check.h"

namespace Qelvaris {

ErrorCode SDK::Impl::compareFaceprints(Faceprint const& faceprint1, Faceprint const& faceprint2,
                                       float& matchProbability, float& similarity, spdlog::logger& logger) {
    const bool compressed = faceprint1.model_options.fr_vector_compression;
    for (Faceprint const* faceprint : {&faceprint1, &faceprint2}) {
        const std::string problem = Util::featureVectorProblem(faceprint->feature_vector, faceprint->model_name,
                                                               faceprint->model_options.fr_vector_compression);
        if (!problem.empty()) {
            logger.error("Cannot compare the faceprints: {}", problem);
            matchProbability = 0.f;
            similarity = 0.f;
            return ErrorCode::FAILED;
        }
    }
    // A compressed vector packs two 16-bit values into each float slot: read in the other form its slots are other
    // numbers, and vectors of other lengths have no dot product. Neither pair has a similarity.
    std::string mismatch;
    if (compressed != faceprint2.model_options.fr_vector_compression) {
        mismatch = std::string("the first is ") + (compressed ? "compressed" : "plain") + " and the second " +
                   (compressed ? "plain" : "compressed");
    } else if (faceprint1.feature_vector.size() != faceprint2.feature_vector.size()) {
        mismatch = "their feature vectors have " + std::to_string(faceprint1.feature_vector.size()) + " and " +
                   std::to_string(faceprint2.feature_vector.size()) + " values";
    }
    if (!mismatch.empty() || Matcher::getSimilarity(faceprint1.feature_vector, faceprint2.feature_vector, similarity,
                                                    compressed) != ErrorCode::NO_ERROR) {
        if (!mismatch.empty()) logger.error("Cannot compare the faceprints: {}", mismatch);
        matchProbability = 0.f;
        similarity = 0.f;
        return ErrorCode::FAILED;
    }
    if (similarity > 1.f) similarity = 1.f;  // a NaN passes unchanged
    matchProbability = getMatchProbability(similarity, faceprint1.model_name);
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
