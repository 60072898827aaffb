// Access to the one matcher of the process, and the one way a matcher is built.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "matcher/matcher.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class CppMatcher;

class MatcherFactory {
  public:
    // The process-wide matcher, built by the first call from that call's
    // arguments; later calls return it and ignore theirs. When building
    // throws, no matcher exists and the next call tries again.
    static Matcher* getMatcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                               std::shared_ptr<spdlog::logger> logger);

    // A matcher built from these settings with a store of its own: the process-wide one is the first that
    // getMatcher keeps; a program that stands for several processes sharing a database (each with its own
    // matcher) builds one per process. Throws what building throws (an unknown store, a missing key, a store
    // that cannot start).
    static std::unique_ptr<CppMatcher> makeMatcher(const ConfigurationOptions& options,
                                                   const InternalConfig& internalConfig,
                                                   std::shared_ptr<spdlog::logger> logger);
};

}  // namespace Qelvaris
