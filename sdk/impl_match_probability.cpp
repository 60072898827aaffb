// Match probability: the logistic curve from a similarity to the probability that two faceprints show the same
// person, one curve per recognition model (its row in modules/recognition_models.h).
#include <cmath>

#include "modules/recognition_models.h"
#include "sdk/impl.h"

namespace Qelvaris {

float SDK::Impl::getMatchProbability(float similarity, std::string const& modelName) {
    RecognitionModel const* model = findRecognitionModel(modelName);
    if (!model) return similarity;
    const float t = model->probabilitySlope * similarity + model->probabilityOffset;
    const float e = std::exp(-t);
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}

}  // namespace Qelvaris
