#include "database/followedStore.h"

#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/transaction_base>

namespace Qelvaris {

pqxx::connection& FollowedStore::Lock::connection() const {
    pqxx::connection* const db = store.connectionLocked();
    if (!db) throw pqxx::broken_connection("No connection to database");
    return *db;
}

bool FollowedStore::Lock::connected() const {
    const pqxx::connection* const db = store.connectionLocked();
    return db && db->is_open();
}

void FollowedStore::commitIdempotent(pqxx::transaction_base& transaction) {
    try {
        transaction.commit();
    } catch (const pqxx::in_doubt_error& error) {
        throw pqxx::broken_connection(error.what());
    }
}

}  // namespace Qelvaris
