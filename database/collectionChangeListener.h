// What a store shared by several processes tells the holder of the loaded
// collection's in-memory records (the matcher) about changes that other
// processes made. The store has checked each change against its tables
// before it reports it: an enrolment is a row read back by its UUID, a
// removal a row that is gone.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Qelvaris {

class CollectionChangeListener {
  public:
    // Asked now and then while a change waits for the holder's writer lock:
    // true abandons the change (whoever stops the store's listener may hold
    // that lock).
    using StopRequested = std::function<bool()>;

    virtual ~CollectionChangeListener() = default;

    // A stored record to add: the plain (or packed 16-bit) vector and the
    // plain identity. False when it was not applied.
    virtual bool enrollIdentityImplLock(const std::vector<float>& featureVector, const std::string& identity,
                                        const std::string& uuid, const StopRequested& stopRequested) = 0;
    // A record whose row is gone.
    virtual bool removeByUUIDImplLock(const std::string& uuid, const StopRequested& stopRequested) = 0;
    // The records of an identity, except those whose rows are still stored.
    virtual bool removeByIdentityImplLock(const std::string& identity, const std::unordered_set<std::string>& stored,
                                          const StopRequested& stopRequested) = 0;
    // Changes may have been missed (the store's connection was replaced):
    // read the loaded collection again before it is next used.
    virtual void requestReload() = 0;
    // The store's listener ended on this failure (strict synchronisation);
    // the next caller that depends on the collection being current sees it.
    virtual void listenerFailed(std::exception_ptr error) = 0;
};

}  // namespace Qelvaris
