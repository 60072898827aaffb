// The matcher as a store sees it: it holds the loaded collection's records in
// memory, and a store shared by several processes tells it about changes that
// other processes made. The store has checked each change against its tables
// before it reports it: an enrolment is a row read back from the table, a
// removal a row that is gone.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Qelvaris {

// The changes of one round of the store's listener, read and checked before
// any lock of the matcher is taken: the matcher only splices them in.
struct CollectionChanges {
    struct Added {
        std::vector<float> featureVector;  // plain or packed 16-bit, never enciphered
        std::string identity;
        std::string uuid;
    };
    struct IdentityRemoval {
        std::string identity;
        std::unordered_set<std::string> stored;  // its rows that are still stored
    };
    // Rows read from the table, in the order the table keeps them. A row whose
    // UUID is held already (a load read it) changes nothing.
    std::vector<Added> added;
    // Rows that are gone: confirmed after the rows above were read, so they
    // apply after them.
    std::vector<std::string> removedUuids;
    std::vector<IdentityRemoval> removedIdentities;

    bool empty() const { return added.empty() && removedUuids.empty() && removedIdentities.empty(); }
};

// What a store's listener thread (its follower) calls. Every call goes through a table of plain functions that
// the implementing class fills in its constructor, never through a virtual table: the matcher stops the store's
// listener in its destructor, by which time its virtual table has been switched, while a round may still be
// applied. A new call is one slot here and one function in the implementing class's table.
class CollectionMatcher {
  public:
    // Asked now and then while a change waits for the matcher's writer lock:
    // true abandons the change (whoever stops the store's listener may hold
    // that lock).
    using StopRequested = std::function<bool()>;

    struct ListenerCalls {
        // One round's changes at once, under one hold of the writer lock; false when abandoned (nothing of them
        // applied).
        bool (*applyChanges)(CollectionMatcher&, CollectionChanges&, const StopRequested&) = nullptr;
        // The UUIDs of the records held now: what a store compares with its table when it may have missed
        // removals. False when abandoned.
        bool (*uuidsHeld)(CollectionMatcher&, std::vector<std::string>&, const StopRequested&) = nullptr;
        // How many records are held now: what a store compares with its table's row count. False when abandoned,
        // or while the records are being read again.
        bool (*recordsHeld)(CollectionMatcher&, std::size_t&, const StopRequested&) = nullptr;
        // The collection the records came from was replaced (or changes may have been missed that the store
        // cannot recover): read the loaded collection again before it is next used.
        void (*requestReload)(CollectionMatcher&) = nullptr;
        // The store's listener ended on this failure (strict synchronisation); the next caller that depends on the
        // collection being current sees it.
        void (*listenerFailed)(CollectionMatcher&, std::exception_ptr) = nullptr;
    };

    virtual ~CollectionMatcher() = default;

    bool applyFromListener(CollectionChanges& changes, const StopRequested& stopRequested) {
        return calls_.applyChanges(*this, changes, stopRequested);
    }
    bool uuidsFromListener(std::vector<std::string>& uuids, const StopRequested& stopRequested) {
        return calls_.uuidsHeld(*this, uuids, stopRequested);
    }
    bool countFromListener(std::size_t& count, const StopRequested& stopRequested) {
        return calls_.recordsHeld(*this, count, stopRequested);
    }
    void reloadFromListener() { calls_.requestReload(*this); }
    void failureFromListener(std::exception_ptr error) { calls_.listenerFailed(*this, std::move(error)); }

  protected:
    // Set by the constructor of the class that implements the calls, before any store can start a listener.
    void setListenerCalls(const ListenerCalls& calls) { calls_ = calls; }

  private:
    ListenerCalls calls_;
};

}  // namespace Qelvaris
