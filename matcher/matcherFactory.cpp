/*
 * Both functions build a CppMatcher from the same three arguments and move the logger on.
 * getMatcher defers to CppMatcher::getInstance for the process-wide instance. makeMatcher
 * constructs a separate matcher that the caller owns.
 */
#include "matcher/matcherFactory.h"

#include "matcher/cppmatcher.h"

namespace Qelvaris {

Matcher* MatcherFactory::getMatcher(const ConfigurationOptions& options, const InternalConfig& internalConfig,
                                    std::shared_ptr<spdlog::logger> logger) {
    return CppMatcher::getInstance(options, internalConfig, std::move(logger));
}

std::unique_ptr<CppMatcher> MatcherFactory::makeMatcher(const ConfigurationOptions& options,
                                                        const InternalConfig& internalConfig,
                                                        std::shared_ptr<spdlog::logger> logger) {
    return std::unique_ptr<CppMatcher>(new CppMatcher(options, internalConfig, std::move(logger)));
}

}  // namespace Qelvaris
