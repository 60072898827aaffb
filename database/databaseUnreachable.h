// What a store throws when its database cannot be reached: the connection broke, could not be made, or a
// statement ran into a transient conflict (a deadlock, a serialization failure) that a new attempt settles. The
// matcher meets it by reconnecting and retrying; nothing else a store throws is retried.
#pragma once

#include <stdexcept>
#include <string>

namespace Qelvaris {

class DatabaseUnreachable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace Qelvaris
