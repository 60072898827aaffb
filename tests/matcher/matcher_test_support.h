// Shared fixtures of the matcher tests.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matcher/cppmatcher.h"
#include "tests/common/faceprints.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"

namespace qvtest {

// A matcher built from a store chosen by `dbms`, with access to its internals.
class TestMatcher : public Qelvaris::CppMatcher {
  public:
    TestMatcher(const Qelvaris::ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                Qelvaris::InternalConfig internal = Qelvaris::InternalConfig{0, 6, 30, 1280, 720, false, false})
        : CppMatcher(options, internal, std::move(logger)) {}
    using CppMatcher::dbManager;
    using CppMatcher::mutex;
    using CppMatcher::numThreads;
    using CppMatcher::pendingException;
};

}  // namespace qvtest
