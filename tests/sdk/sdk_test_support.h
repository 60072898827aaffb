// Helpers shared by the SDK tests: environment control and start-up with captured log lines.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/qv_sdk.h"
#include "tests/common/paths.h"

namespace qvtest {

// The variables the start-up reads; each test starts with all of them unset and gets them back afterwards.
inline const char* const SDK_ENVIRONMENT[] = {
    "QV_LOG_LEVEL",      "OMP_NUM_THREADS",    "NUM_DB_RETRIES",  "DB_NOTIFICATION_CHECK_FREQUENCY",
    "INIT_FD_IMG_WIDTH", "INIT_FD_IMG_HEIGHT", "HOSTED_DATABASE", "REQUIRE_STRICT_COLLECTION_SYNC"};

class CleanEnvironment {
  public:
    CleanEnvironment() {
        for (const char* name : SDK_ENVIRONMENT) {
            if (const char* value = std::getenv(name)) saved[name] = value;
            unsetenv(name);
        }
    }
    ~CleanEnvironment() {
        for (const char* name : SDK_ENVIRONMENT) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
    void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

  private:
    std::map<std::string, std::string> saved;
};

// Runs `body` and returns what it wrote to standard output (the SDK logger's sink).
inline std::string captureOutput(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    try {
        body();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// An SDK with the LITE recognizer and the models in QV_MODELS_DIR/sdk, its collections in memory only.
inline std::unique_ptr<Qelvaris::SDK> memoryOnlySdk() {
    Qelvaris::ConfigurationOptions options;
    options.fr_model = Qelvaris::FacialRecognitionModel::LITE;
    options.models_path = modelsPath("sdk");
    options.dbms = Qelvaris::DatabaseManagementSystem::NONE;
    return std::make_unique<Qelvaris::SDK>(options);
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace qvtest
