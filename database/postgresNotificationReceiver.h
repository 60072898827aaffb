// Parses the change notices that other processes send on a PostgreSQL
// collection's channel. A notice is only a hint that a row changed: anyone
// who may connect can send one, so the store reads the table before anything
// reaches this process's in-memory records.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <pqxx/notification>

namespace Qelvaris {

// One notice of another process: which row was added or removed.
struct PostgresChange {
    enum class Kind { Enrol, RemoveByUuid, RemoveByIdentity };

    Kind kind;
    std::string uuid;      // Enrol, RemoveByUuid
    std::string identity;  // RemoveByIdentity
};

// What a receiver hands its notices to: the store that owns it, whose lock is held while the receiver runs.
class NoticeQueue {
  public:
    // The sender id of this process's own notices.
    virtual std::string getFingerprint() const = 0;
    // Takes a notice the receiver accepted.
    virtual void queueChangeLocked(PostgresChange change) = 0;

  protected:
    ~NoticeQueue() = default;
};

// The PostgreSQL store's receiver of change notices. Listens on one channel of the store's connection; the client
// library calls it once per notice while the store's listener polls. A malformed notice is logged (cut short), recorded
// for the listener and dropped. Nothing escapes into the library.
class QelvarisNotificationReceiver : public pqxx::notification_receiver {
  public:
    QelvarisNotificationReceiver(pqxx::connection_base& connection, const std::string& channel, NoticeQueue& store,
                                 std::shared_ptr<spdlog::logger> logger, std::exception_ptr& receiverException,
                                 std::atomic<bool>& receiverExceptionSet);
    ~QelvarisNotificationReceiver() override;

    void operator()(const std::string& payload, int backendPid) override;

    // The start of a notice as it may appear in a log line: a notice can be
    // kilobytes long and may come from anyone.
    static std::string logPrefix(const std::string& payload);

    // Checks one payload against the store's state and queues the change it
    // names on the store; a malformed payload is logged and thrown as
    // std::runtime_error. Needs no connection, so a fuzz target can call it.
    static void parse(const std::string& payload, NoticeQueue& store, spdlog::logger& logger);

  private:
    NoticeQueue& store;
    std::shared_ptr<spdlog::logger> logger;
    std::exception_ptr& receiverException;
    std::atomic<bool>& receiverExceptionSet;
};

}  // namespace Qelvaris
