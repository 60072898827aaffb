// The checks of faceprints that come from outside a recogniser. Two rules, each in one place: what a faceprint
// object may hold at all (faceprintStateProblem: the Python setters, pickled states and JSON text alike), and what
// a faceprint must be to be used (featureVectorProblem, faceprintProblem: enrolment, searches, comparisons, rows
// read from a store, change notices).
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

// Empty when `text` can be one of a faceprint's names (`model_name`, `sdk_version`): UTF-8 without NUL
// characters, so that it reads back as the same Python str and passes through JSON and the stores unchanged;
// otherwise a short reason that begins with `what` ("the model name").
std::string faceprintNameProblem(std::string const& text, std::string const& what);

// Empty when a faceprint may hold these fields: both names as faceprintNameProblem takes them. The vector may
// hold any values, of any length and under either compression flag, as the feature vector's setter takes them:
// whatever a faceprint holds is carried (copied, pickled and loaded) bit for bit, and its use is checked by
// faceprintProblem and featureVectorProblem where it is used.
std::string faceprintStateProblem(Faceprint const& faceprint);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUtf8(std::string const& text);

}  // namespace Util
}  // namespace Qelvaris
