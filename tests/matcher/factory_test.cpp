// The one matcher of the process (its own executable: the instance lives
// until the process ends).
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "matcher/matcherFactory.h"
#include "matcher_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

TEST(MatcherFactory, FirstSuccessfulCallBuildsTheOneMatcher) {
    std::ostringstream log;
    const InternalConfig internal{1, 6, 30, 1280, 720, false, false};
    ConfigurationOptions bad;
    bad.dbms = static_cast<DatabaseManagementSystem>(3);
    try {
        MatcherFactory::getMatcher(bad, internal, makeLogger(log));
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unsupported database management system");
    }
    ConfigurationOptions encryptedWithoutKey;
    encryptedWithoutKey.encrypt_database.enable_encryption = true;
    EXPECT_THROW(MatcherFactory::getMatcher(encryptedWithoutKey, internal, makeLogger(log)), std::runtime_error);

    // Concurrent first callers all get the one instance, built from one of them.
    ConfigurationOptions memory;
    memory.dbms = DatabaseManagementSystem::NONE;
    std::vector<Matcher*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = MatcherFactory::getMatcher(memory, internal, makeLogger(log)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<Matcher*>(seen.begin(), seen.end()).size(), 1u);

    // Later callers' options are ignored: still the memory-only store.
    ConfigurationOptions sqlite;
    Matcher* later = MatcherFactory::getMatcher(sqlite, internal, makeLogger(log));
    EXPECT_EQ(later, seen[0]);
    EXPECT_EQ(later->createDatabaseConnection("/no/such/dir/x.db"), ErrorCode::NO_ERROR);
}
