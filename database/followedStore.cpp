/*
 * Lets a held store lock reach the store's connection, and sorts database errors: a commit in
 * doubt becomes a broken connection, and broken links or sessions the server ended count as the
 * session gone.
 */
#include "database/followedStore.h"

#include <string>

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
        // Rethrown as broken so the caller reconnects and repeats the transaction, which holds
        // because only idempotent transactions come here.
        throw pqxx::broken_connection(error.what());
    }
}

bool FollowedStore::sessionEnded(const std::exception& error) {
    if (dynamic_cast<const pqxx::broken_connection*>(&error)) return true;
    const auto* sql = dynamic_cast<const pqxx::sql_error*>(&error);
    if (!sql) return false;
    // Class 08 (connection exception) and 57P01 admin shutdown, 57P02 crash shutdown, 57P03 cannot connect now.
    const std::string& state = sql->sqlstate();
    // Example: "08006" matches by its class prefix, while "57P04" matches none and returns false.
    return state.compare(0, 2, "08") == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace Qelvaris
