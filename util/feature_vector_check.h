// The one check of a feature vector that enters the SDK from outside a recogniser: a caller's faceprint, a
// JSON or pickled faceprint, a row read from a store, a change notice.
#pragma once

#include <string>
#include <vector>

#include "sdk/qv_types.h"

namespace Qelvaris {
namespace Util {

// Empty when `values` can be the feature vector of a faceprint made by the model named `modelName` (as
// faceprints carry it: "lite", "qvv4", ...) with vector compression `compressed`; otherwise a short reason,
// meant for a log line. A vector must be non-empty, finite and of unit length within what 16-bit
// quantisation explains (compressed vectors are unpacked first), and of the model's length where the model
// fixes one. An empty or unknown model name only skips the length check.
std::string featureVectorProblem(std::vector<float> const& values, std::string const& modelName, bool compressed);

// The same for a faceprint that is to be enrolled or searched for, which must also name one of the SDK's models.
std::string faceprintProblem(Faceprint const& faceprint);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string const& text);

}  // namespace Util
}  // namespace Qelvaris
