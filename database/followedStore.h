// What the follower of a PostgreSQL collection (postgresFollower.h) reaches of its store: the store's connection
// under the store's lock, the collection followed, and the check of the rows it reads. The store implements it;
// the follower knows its store only through it.
//
// Lock order, for the matcher, its store and the store's follower alike: the matcher's locks, then the store's
// lock (FollowedStore::Lock), then the follower's own state lock. The follower's thread takes the store's lock
// by itself and never waits for a matcher lock while it holds it: a round's changes are handed to the matcher
// after the store's lock is let go, and what the follower tells the matcher under it (a reload, a failure) takes
// none of the matcher's locks but the one that guards the failure alone. The store calls the follower's "...Locked"
// methods holding its own lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <pqxx/connection>

#include "database/dbManager.h"
#include "database/forkGate.h"
#include "database/linkWatchdog.h"

namespace pqxx {
class row;
class transaction_base;
}  // namespace pqxx

namespace Qelvaris {

// The collection a store has loaded, as it stands while the store's lock is held.
struct FollowedCollection {
    std::string table;       // the collection table's name; empty: none is loaded
    std::string conninfo;    // the connection string of the database it is in
    std::string rowColumns;  // the columns a row check reads, in its order, for a SELECT list
};

class FollowedStore {
  public:
    // Checks one row read from the followed collection (its `rowColumns`) as a load checks it: fills `record` and
    // returns nothing, or returns what is wrong with the row; throws when the store cannot read such rows at all.
    using RowCheckFn = std::function<std::string(const pqxx::row& fields, DbManager::Record& record)>;

    // Holds the store's lock for as long as it lives, and with it the store's connection, which counts as busy
    // for its watch meanwhile. It may be let go for a moment and taken again. It holds a pass of the fork gate
    // too, taken first: no child starts while the follower works on the connection, inside the client library
    // (whose connection code takes locks of its own, Kerberos's and TLS's, that a child would inherit held).
    class Lock {
      public:
        explicit Lock(FollowedStore& store) : store(store), held(store.connectionMutex()) {}
        void unlock() { held.unlock(); }
        void lock() { held.lock(); }
        // The store's connection; throws pqxx::broken_connection when it has none.
        pqxx::connection& connection() const;
        // Whether the store has a connection that is open.
        bool connected() const;

      private:
        const ForkGate::Pass pass{ForkGate::Holder::Sdk};  // before the lock, given back after it
        FollowedStore& store;
        std::unique_lock<LinkWatchdog::ConnectionMutex> held;
    };

    // Commits a transaction whose repetition changes nothing further (a read, or a creation or removal that tests
    // for existence): a connection lost while committing it is a broken connection like any other, for the caller
    // to reconnect and retry.
    static void commitIdempotent(pqxx::transaction_base& transaction);
    // Whether `error` tells that the session is gone: a broken link, or the server ending it (an administrator's
    // termination or fast shutdown, a crash of another session, a server still starting or stopping).
    static bool sessionEnded(const std::exception& error);

    // The calls below are made holding a Lock.

    virtual FollowedCollection followedLocked() const = 0;
    // A collection table as the store's statements name it (quoted through the connection, which must be there).
    virtual std::string sqlTableLocked(const std::string& table) const = 0;
    // The row check of one round, in its transaction: under the collection's key check as stored now (another
    // process may have given it one since the load), against its metadata record.
    virtual RowCheckFn rowCheckLocked(pqxx::transaction_base& transaction) = 0;
    // The UUIDs of the followed collection's rows of `identity`, read in `transaction`; false when identities are
    // stored enciphered and cannot be compared in the table.
    virtual bool uuidsOfIdentityLocked(pqxx::transaction_base& transaction, const std::string& identity,
                                       std::unordered_set<std::string>& uuids) = 0;
    // Replaces the broken connection and listens and prepares again; notices sent meanwhile never arrive. Throws
    // when the new connection cannot be made.
    virtual void replaceConnectionLocked() = 0;
    // After the notices waiting on the connection were taken: forgets the ones the receiver dropped (it logged
    // each when it met it).
    virtual void noticesTakenLocked() = 0;

  protected:
    ~FollowedStore() = default;

  private:
    virtual LinkWatchdog::ConnectionMutex& connectionMutex() = 0;
    // Null without a connection.
    virtual pqxx::connection* connectionLocked() = 0;
};

}  // namespace Qelvaris
