// Searches running while other threads enrol and remove: no record is lost,
// none is read half-written, and every search sees a consistent collection.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "matcher_test_support.h"

using namespace Qelvaris;
using namespace qvtest;

namespace {

constexpr int WRITERS = 3;
constexpr int SEARCHERS = 3;
constexpr int PER_WRITER = 150;
constexpr std::size_t SLOTS = 128;

// A template that names its identity: writer w, number i.
std::vector<float> templateOf(int w, int i) {
    std::mt19937 random(static_cast<unsigned>(w * 100003 + i));
    return randomUnitVector(random, SLOTS);
}

// A matcher over a memory-only store, with collection "c" created and loaded.
class MatcherConcurrency : public ::testing::Test {
  protected:
    static ConfigurationOptions memoryOnly() {
        ConfigurationOptions options;
        options.dbms = DatabaseManagementSystem::NONE;
        return options;
    }
    void SetUp() override {
        ASSERT_EQ(matcher.createCollection("c"), ErrorCode::NO_ERROR);
        ASSERT_EQ(matcher.loadCollection("c"), ErrorCode::NO_ERROR);
    }

    // A matcher whose top-1 scan shares among `threads` threads.
    std::unique_ptr<CppMatcher> withThreads(uint32_t threads) {
        InternalConfig settings;
        settings.numThreads = threads;
        auto made = MatcherFactory::makeMatcher(memoryOnly(), settings, makeLogger(log));
        EXPECT_EQ(made->createCollection("c"), ErrorCode::NO_ERROR);
        EXPECT_EQ(made->loadCollection("c"), ErrorCode::NO_ERROR);
        return made;
    }

    std::ostringstream log;
    const std::unique_ptr<CppMatcher> built =
        MatcherFactory::makeMatcher(memoryOnly(), InternalConfig(), makeLogger(log));
    CppMatcher& matcher = *built;
};

}  // namespace

TEST_F(MatcherConcurrency, SearchesDuringEnrolmentsAndRemovals) {
    for (int i = 0; i < 400; ++i) {
        std::string uuid;
        ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(templateOf(99, i)), "base" + std::to_string(i), uuid),
                  ErrorCode::NO_ERROR);
    }

    std::atomic<int> enrolled{0};
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < PER_WRITER; ++i) {
                std::string uuid;
                const Faceprint fp = makeFaceprint(templateOf(w, i));
                const std::string identity = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (matcher.enrollIdentity(fp, identity, uuid) != ErrorCode::NO_ERROR) ++inconsistent;
                // Every other one is removed again right away.
                if (i % 2 == 1 && matcher.removeByUUID(uuid) != ErrorCode::NO_ERROR) ++inconsistent;
                ++enrolled;
            }
        });
    for (int s = 0; s < SEARCHERS; ++s)
        threads.emplace_back([&, s] {
            std::mt19937 random(static_cast<unsigned>(s));
            while (!done) {
                // Probe with a template that is (or soon will be) enrolled: when
                // found, the identity must be the one that template was enrolled under.
                const int w = static_cast<int>(random() % WRITERS);
                const int i = static_cast<int>(random() % PER_WRITER);
                Candidate candidate;
                bool found = false;
                matcher.identifyTopCandidate(makeFaceprint(templateOf(w, i)), candidate, found, 0.99f);
                if (found && candidate.identity != "w" + std::to_string(w) + "-" + std::to_string(i)) ++inconsistent;
                std::vector<Candidate> candidates;
                matcher.identifyTopCandidates(makeFaceprint(templateOf(w, i)), candidates, found, 2, 0.99f);
                if (candidates.size() > 1) ++inconsistent;
            }
        });
    for (int w = 0; w < WRITERS; ++w) threads[w].join();
    done = true;
    for (std::size_t t = WRITERS; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(inconsistent.load(), 0);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher.getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    EXPECT_EQ(identities.size(), 400u + WRITERS * PER_WRITER / 2);
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < PER_WRITER; i += 2) {
            Candidate candidate;
            bool found = false;
            matcher.identifyTopCandidate(makeFaceprint(templateOf(w, i)), candidate, found, 0.99f);
            EXPECT_TRUE(found && candidate.identity == "w" + std::to_string(w) + "-" + std::to_string(i));
        }
}

TEST_F(MatcherConcurrency, EnrolmentsAcrossABlockBoundaryKeepEveryRecordOnce) {
    // Past 7/8 of the first block of 65,536 rows the next block is made ahead by a thread of its own, while writers
    // and a searcher go on; the rows past the first block go to the block made ahead (or, had it been late, to one
    // made at once). Every record lands once.
    constexpr int PER = 22000, SMALL = 16;
    const auto small = [](int w, int i) {
        std::mt19937 random(static_cast<unsigned>(w * 1000003 + i));
        return makeFaceprint(randomUnitVector(random, SMALL));
    };
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < PER; ++i) {
                std::string uuid;
                if (matcher.enrollIdentity(small(w, i), std::to_string(w) + "-" + std::to_string(i), uuid) !=
                    ErrorCode::NO_ERROR)
                    ++failed;
            }
        });
    std::thread searcher([&] {
        for (int i = 0; !done; i = (i + 97) % PER) {
            Candidate candidate;
            bool found = false;
            matcher.identifyTopCandidate(small(0, i), candidate, found, 0.99f);
            if (found && candidate.identity != "0-" + std::to_string(i)) ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a search every few enrolments is enough
        }
    });
    for (std::thread& writer : writers) writer.join();
    done = true;
    searcher.join();

    EXPECT_EQ(failed.load(), 0);
    std::unordered_multimap<std::string, std::string> identities;
    ASSERT_EQ(matcher.getCollectionIdentities("c", identities), ErrorCode::NO_ERROR);
    std::set<std::string> distinct;
    for (const auto& entry : identities) distinct.insert(entry.first);
    EXPECT_EQ(identities.size(), std::size_t{WRITERS} * PER);
    EXPECT_EQ(distinct.size(), identities.size());
    for (int w = 0; w < WRITERS; ++w)
        for (int i : {0, PER / 2, PER - 1}) {
            Candidate candidate;
            bool found = false;
            matcher.identifyTopCandidate(small(w, i), candidate, found, 0.99f);
            EXPECT_TRUE(found && candidate.identity == std::to_string(w) + "-" + std::to_string(i)) << w << " " << i;
        }
}

TEST_F(MatcherConcurrency, SearchesDoNotStarveEnrolment) {
    for (int i = 0; i < 20000; ++i) {
        std::string uuid;
        ASSERT_EQ(matcher.enrollIdentity(makeFaceprint(templateOf(5, i)), "p", uuid), ErrorCode::NO_ERROR);
    }
    // Searches that always overlap: at no moment is the collection free of readers.
    std::atomic<bool> done{false};
    std::vector<std::thread> searchers;
    for (int s = 0; s < 4; ++s)
        searchers.emplace_back([&] {
            const Faceprint probe = makeFaceprint(templateOf(6, 0));
            while (!done) {
                Candidate candidate;
                bool found = false;
                matcher.identifyTopCandidate(probe, candidate, found, 0.99f);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto enrolment = std::async(std::launch::async, [&] {
        std::string uuid;
        return matcher.enrollIdentity(makeFaceprint(templateOf(6, 1)), "late", uuid);
    });
    const bool finished = enrolment.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    done = true;
    for (auto& searcher : searchers) searcher.join();
    EXPECT_TRUE(finished) << "the enrolment waited for the writer lock for 10 s";
    EXPECT_EQ(enrolment.get(), ErrorCode::NO_ERROR);
}

TEST_F(MatcherConcurrency, ParallelScanFindsWhatOneThreadFinds) {
    // Past the size at which the scan is shared among threads.
    constexpr int RECORDS = 9000;
    const auto oneThread = withThreads(1), sixThreads = withThreads(6);
    for (CppMatcher* each : {oneThread.get(), sixThreads.get()}) {
        for (int i = 0; i < RECORDS; ++i) {
            std::string uuid;
            ASSERT_EQ(each->enrollIdentity(makeFaceprint(templateOf(7, i)), "r" + std::to_string(i), uuid),
                      ErrorCode::NO_ERROR);
        }
    }
    const auto searchAll = [&](CppMatcher& searched) {
        std::vector<std::string> identities;
        for (int i = 0; i < RECORDS; i += 450) {
            Candidate candidate;
            bool found = false;
            searched.identifyTopCandidate(makeFaceprint(templateOf(7, i)), candidate, found, 0.5f);
            identities.push_back(found ? candidate.identity : "none");
        }
        return identities;
    };
    const std::vector<std::string> alone = searchAll(*oneThread);
    EXPECT_EQ(alone.front(), "r0");
    // Several searches at once, each sharing its scan.
    std::vector<std::future<std::vector<std::string>>> shared;
    for (int s = 0; s < 3; ++s)
        shared.push_back(std::async(std::launch::async, [&] { return searchAll(*sixThreads); }));
    for (auto& result : shared) EXPECT_EQ(result.get(), alone);
}
