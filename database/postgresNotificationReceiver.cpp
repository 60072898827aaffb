#include "database/postgresNotificationReceiver.h"

#include <cstring>
#include <stdexcept>

#include "database/postgresDbManager.h"
#include "matcher/cppmatcher.h"
#include "util/encoding.h"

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

bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

QelvarisNotificationReceiver::QelvarisNotificationReceiver(pqxx::connection_base& connection,
                                                           const std::string& channel, PostgresDbManager& store,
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
void QelvarisNotificationReceiver::parse(const std::string& payload, PostgresDbManager& store,
                                         spdlog::logger& logger) {
    // Every failure is logged here: the listener only clears what it recorded.
    const auto fail = [&](const std::string& message) {
        logger.error("{}", message);
        throw std::runtime_error(message);
    };
    const auto reject = [&](const char* what) { fail(what + payload); };
    const char* const wrongSize = "Error: Postgres notification payload of incorrect size, contains: ";

    Fields fields(payload);
    std::string sender, operation, letters, extra;
    // At least three fields, whoever sent it.
    if (!fields.next(sender) || !fields.next(operation) || !fields.more() || sender.empty() || operation.empty())
        reject(wrongSize);
    if (sender == store.getFingerprint()) return;  // this process's own change
    if (!dynamic_cast<CppMatcher*>(store.matcher)) fail("Matcher class if of wrong type");

    PostgresChange change;
    if (operation == store.deleteByIdentityStatement) {
        if (!fields.rest(change.identity)) reject(wrongSize);
        change.kind = PostgresChange::Kind::RemoveByIdentity;
    } else if (operation == store.deleteByUuidStatement) {
        if (!fields.next(change.uuid) || fields.rest(extra)) reject(wrongSize);
        if (!isUuid(change.uuid)) reject("Error: Postgres notification with an invalid UUID, contains: ");
        change.kind = PostgresChange::Kind::RemoveByUuid;
    } else if (operation == store.insertTemplateStatement) {
        if (!fields.next(change.uuid) || !fields.next(letters) || !fields.rest(change.identity)) reject(wrongSize);
        if (!isUuid(change.uuid)) reject("Error: Postgres notification with an invalid UUID, contains: ");
        std::vector<uint8_t> bytes;
        try {
            bytes = Util::apDecodeToVector(letters);
        } catch (const std::exception&) {
            reject("Error: Postgres notification with an invalid template, contains: ");
        }
        const std::size_t slots = bytes.size() / sizeof(float);
        if (bytes.empty() || bytes.size() % sizeof(float) != 0 ||
            (store.templateSize != 0 && slots != store.templateSize))
            reject("Error: Postgres notification with a template of the wrong size, contains: ");
        // Read by the load already: the notice came in after the row.
        if (store.loadedUuids.count(change.uuid)) return;
        change.featureVector.resize(slots);
        std::memcpy(change.featureVector.data(), bytes.data(), bytes.size());
        change.kind = PostgresChange::Kind::Enrol;
    } else {
        return;  // an operation this store does not know
    }
    store.pendingChanges.push_back(std::move(change));
}

}  // namespace Qelvaris
