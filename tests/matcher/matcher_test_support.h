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
#include "matcher/matcherFactory.h"
#include "tests/common/faceprints.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"

namespace qvtest {

// A matcher built from a store chosen by `dbms`, with access to its store, lock and pending failure, for the tests
// that stand in for the store or the listener; the others build theirs with MatcherFactory::makeMatcher, as the
// SDK does.
class TestMatcher : public Qelvaris::CppMatcher {
  public:
    TestMatcher(const Qelvaris::ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                Qelvaris::InternalConfig internal = Qelvaris::InternalConfig())
        : CppMatcher(options, internal, std::move(logger)) {}
    using CppMatcher::dbManager;
    using CppMatcher::mutex;
    using CppMatcher::pendingException;
};

}  // namespace qvtest
