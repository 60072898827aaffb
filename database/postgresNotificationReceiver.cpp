#include "database/postgresNotificationReceiver.h"

#include <algorithm>
#include <stdexcept>

#include "database/postgresDbManager.h"

namespace Qelvaris {

namespace {

// Reads the payload's fields, separated by one space each; the last field of
// an operation is taken verbatim (an identity may hold spaces).
class Fields {
  public:
    explicit Fields(const std::string& payload) : payload_(payload) {}

    // The next field up to a space or the end; false when none is left.
    bool next(std::string& field) {
        if (position_ > payload_.size()) return false;
        std::size_t end = payload_.find(' ', position_);
        if (end == std::string::npos) end = payload_.size();
        field = payload_.substr(position_, end - position_);
        position_ = end + 1;
        return true;
    }
    bool more() const { return position_ <= payload_.size(); }
    // Everything after the fields read; false when the last field ended the payload.
    bool rest(std::string& field) {
        if (position_ > payload_.size()) return false;
        field = payload_.substr(position_);
        position_ = payload_.size() + 1;
        return true;
    }

  private:
    const std::string& payload_;
    std::size_t position_ = 0;
};

constexpr std::size_t LOGGED_PAYLOAD_BYTES = 48;

}  // namespace

std::string QelvarisNotificationReceiver::logPrefix(const std::string& payload) {
    std::size_t end = std::min(payload.size(), LOGGED_PAYLOAD_BYTES);
    // Never end inside a UTF-8 sequence.
    if (end < payload.size())
        while (end > 0 && (static_cast<unsigned char>(payload[end]) & 0xC0) == 0x80) --end;
    std::string prefix = payload.substr(0, end);
    for (char& c : prefix)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (end < payload.size()) prefix += "... (" + std::to_string(payload.size()) + " bytes)";
    return prefix;
}

QelvarisNotificationReceiver::QelvarisNotificationReceiver(pqxx::connection_base& connection,
                                                           const std::string& channel, NoticeQueue& store,
                                                           std::shared_ptr<spdlog::logger> logger,
                                                           std::exception_ptr& receiverException,
                                                           std::atomic<bool>& receiverExceptionSet)
    : pqxx::notification_receiver(connection, channel),
      store(store),
      logger(std::move(logger)),
      receiverException(receiverException),
      receiverExceptionSet(receiverExceptionSet) {}

QelvarisNotificationReceiver::~QelvarisNotificationReceiver() = default;

void QelvarisNotificationReceiver::operator()(const std::string& payload, int) {
    try {
        parse(payload, store, *logger);
    } catch (...) {
        receiverException = std::current_exception();
        receiverExceptionSet.store(true);
    }
}

// Runs inside a poll of the store's connection, so under the store's mutex.
// A notice says that a row changed: the listener reads every new row of the
// table in order whatever the notices name, so the template and identity of
// an older sender's insert notice are not used; a removal is checked against
// the table before memory loses the record.
void QelvarisNotificationReceiver::parse(const std::string& payload, NoticeQueue& store, spdlog::logger& logger) {
    // Every failure is logged here: the listener only clears what it recorded.
    const auto reject = [&](const char* what) {
        const std::string message = what + logPrefix(payload);
        logger.error("{}", message);
        throw std::runtime_error(message);
    };
    const char* const wrongSize = "Error: Postgres notification payload of incorrect size, contains: ";
    const char* const badUuid = "Error: Postgres notification with an invalid UUID, contains: ";

    Fields fields(payload);
    std::string sender, operation, unused;
    // At least three fields, whoever sent it.
    if (!fields.next(sender) || !fields.next(operation) || !fields.more() || sender.empty() || operation.empty())
        reject(wrongSize);
    const bool own = sender == store.getFingerprint();

    PostgresChange change;
    if (operation == PostgresDbManager::deleteByIdentityStatement) {
        if (!fields.rest(change.identity)) reject(wrongSize);
        change.kind = PostgresChange::Kind::RemoveByIdentity;
    } else if (operation == PostgresDbManager::deleteByUuidStatement ||
               operation == PostgresDbManager::insertUuidNotice) {
        if (!fields.next(change.uuid) || fields.rest(unused)) reject(wrongSize);
        change.kind = operation == PostgresDbManager::insertUuidNotice ? PostgresChange::Kind::Enrol
                                                                       : PostgresChange::Kind::RemoveByUuid;
    } else if (operation == PostgresDbManager::insertTemplateStatement) {
        // UUID, template letters, identity.
        if (!fields.next(change.uuid) || !fields.next(unused) || !fields.rest(unused)) reject(wrongSize);
        change.kind = PostgresChange::Kind::Enrol;
    } else {
        return;  // an operation this store does not know
    }
    if (change.kind != PostgresChange::Kind::RemoveByIdentity && !DbManager::isUuid(change.uuid)) reject(badUuid);
    // This process's own enrolments are in memory already. Its own removals are confirmed like any other: the
    // listener may have read the row just before it went, and would otherwise bring it back.
    if (own && change.kind == PostgresChange::Kind::Enrol) return;
    store.queueChangeLocked(std::move(change));
}

}  // namespace Qelvaris
