// Parses the change notices that other processes send on a PostgreSQL
// collection's channel into changes for this process's in-memory records.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <pqxx/notification>

namespace Qelvaris {

class PostgresDbManager;

// One change of another process, in the form the matcher applies it.
struct PostgresChange {
    enum class Kind { Enrol, RemoveByUuid, RemoveByIdentity };

    Kind kind;
    std::string uuid;
    std::string identity;
    std::vector<float> featureVector;  // Enrol only: plain (or packed 16-bit) slots
};

// Listens on one channel of the store's connection; the client library calls
// it once per notice while the store's listener polls. Every notice is
// checked in full before it becomes a change: a malformed notice is logged,
// recorded for the listener and dropped. Nothing escapes into the library.
class QelvarisNotificationReceiver : public pqxx::notification_receiver {
  public:
    QelvarisNotificationReceiver(pqxx::connection_base& connection, const std::string& channel,
                                 PostgresDbManager& store, std::shared_ptr<spdlog::logger> logger,
                                 std::exception_ptr& receiverException, std::atomic<bool>& receiverExceptionSet);
    ~QelvarisNotificationReceiver() override;

    void operator()(const std::string& payload, int backendPid) override;

    // Checks one payload against the store's state and queues the change it
    // carries on the store; a malformed payload is logged and thrown as
    // std::runtime_error. Needs no connection, so a fuzz target can call it.
    static void parse(const std::string& payload, PostgresDbManager& store, spdlog::logger& logger);

  private:
    PostgresDbManager& store;
    std::shared_ptr<spdlog::logger> logger;
    std::exception_ptr& receiverException;
    std::atomic<bool>& receiverExceptionSet;
};

}  // namespace Qelvaris
