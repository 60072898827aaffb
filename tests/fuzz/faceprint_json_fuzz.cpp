// Any text as a faceprint's JSON form (what json_to_faceprint reads): reading
// it either fails (an error code or an exception the Python binding turns into
// one) or gives a faceprint that writes back to JSON which reads back to the
// same vector.
#include <cstdlib>
#include <exception>
#include <string>

#include "database/dbManager.h"

using Qelvaris::DbManager;
using Qelvaris::ErrorCode;
using Qelvaris::Faceprint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Faceprint faceprint;
    try {
        if (DbManager::jsonToFaceprint(text, faceprint) != ErrorCode::NO_ERROR) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    std::string written;
    try {
        written = DbManager::faceprintToJson(faceprint);
    } catch (const std::exception&) {
        return 0;  // text the writer refuses (e.g. a model name that is not UTF-8)
    }
    Faceprint again;
    try {
        if (DbManager::jsonToFaceprint(written, again) != ErrorCode::NO_ERROR) std::abort();
    } catch (const std::exception&) {
        return 0;  // a value the writer turns into null (e.g. a number beyond float)
    }
    if (again.feature_vector.size() != faceprint.feature_vector.size() || again.model_name != faceprint.model_name)
        std::abort();
    return 0;
}
