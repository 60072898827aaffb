// A process killed in the middle of a stream of enrolments loses none that
// reported success and leaves none half-written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "database/sqliteDbManager.h"
#include "tests/common/log_capture.h"
#include "tests/common/stores.h"

using namespace Qelvaris;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t SLOTS = 128;

std::unique_ptr<SqliteDbManager> openStore(const std::string& path) {
    auto store = std::make_unique<SqliteDbManager>(qvtest::quietLogger(), ConfigurationOptions());
    if (!store->createConnection(path)) return nullptr;
    return store;
}

std::vector<float> templateOf(int i) { return std::vector<float>(SLOTS, static_cast<float>(i)); }

// Child: enrols p0, p1, ... for ever and reports "index uuid\n" on `fd`
// after each enrolment that returned success.
[[noreturn]] void enrolForever(const std::string& path, int fd) {
    auto store = openStore(path);
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    if (!store || !qvtest::loadRecords(*store, records, metadata, "stream")) _exit(2);
    Faceprint fp;
    fp.sdk_version = "1.6.25368";
    for (int i = 0;; ++i) {
        fp.feature_vector = templateOf(i);
        std::string uuid;
        if (!store->enrollIdentity(fp, "p" + std::to_string(i), uuid)) _exit(3);
        const std::string line = std::to_string(i) + " " + uuid + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
}

// Moves every whole "index uuid" line of `pending` into `confirmed`.
void takeLines(std::string& pending, std::map<int, std::string>& confirmed) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::istringstream line(pending.substr(0, end));
        int index;
        std::string uuid;
        line >> index >> uuid;
        confirmed[index] = uuid;
        pending.erase(0, end + 1);
    }
}

}  // namespace

TEST(SqliteDurability, KilledWriterLosesNoConfirmedEnrolment) {
    const fs::path dir = qvtest::freshTestDir("qv_durability");
    const std::string path = (dir / "faces.db").string();
    {
        auto store = openStore(path);
        ASSERT_TRUE(store);
        DbManager::CollectionMetadataInternal metadata;
        ASSERT_TRUE(store->createCollection(metadata, "stream"));
        std::vector<DbManager::Record> records;
        ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "stream"));
        metadata.templateSize = SLOTS;
        metadata.modelName = "qvv5";
        ASSERT_TRUE(store->writeCollectionMetadata(metadata));
    }

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        enrolForever(path, pipeFds[1]);
    }
    close(pipeFds[1]);

    // Read confirmations until well into the stream, then kill without warning.
    std::map<int, std::string> confirmed;
    std::string pending;
    char buffer[4096];
    while (confirmed.size() < 300) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << "the writer stopped early";
        pending.append(buffer, static_cast<std::size_t>(n));
        takeLines(pending, confirmed);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Confirmations written before the kill count as well.
    while (true) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    takeLines(pending, confirmed);

    auto store = openStore(path);
    ASSERT_TRUE(store);
    std::vector<DbManager::Record> records;
    DbManager::CollectionMetadataInternal metadata;
    ASSERT_TRUE(qvtest::loadRecords(*store, records, metadata, "stream"));  // every row whole, or the load throws
    std::map<std::string, const DbManager::Record*> byUuid;
    for (const auto& record : records) byUuid[record.uuid] = &record;
    for (const auto& [index, uuid] : confirmed) {
        const auto found = byUuid.find(uuid);
        ASSERT_NE(found, byUuid.end()) << "confirmed enrolment " << index << " lost";
        EXPECT_EQ(found->second->identity, "p" + std::to_string(index));
        EXPECT_EQ(found->second->featureVector, templateOf(index));
    }
    // At most the one enrolment in flight may have landed unconfirmed.
    EXPECT_LE(records.size(), confirmed.size() + 1);
    // The store still takes writes: no lock or journal was left behind.
    Faceprint fp;
    fp.feature_vector = templateOf(-1);
    std::string uuid;
    EXPECT_TRUE(store->enrollIdentity(fp, "after", uuid));
    fs::remove_all(dir);
}
