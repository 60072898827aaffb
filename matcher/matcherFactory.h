// Access to the one matcher of the process.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "matcher/matcher.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class MatcherFactory {
  public:
    // The process-wide matcher, built by the first call from that call's
    // arguments; later calls return it and ignore theirs. When building
    // throws, no matcher exists and the next call tries again.
    static Matcher* getMatcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                               std::shared_ptr<spdlog::logger> logger);
};

}  // namespace Qelvaris
