/*
 * Runs one alpha-beta filter per object over three parallel vectors indexed by object id. The
 * constructor sizes all three from a checked count. Each updateAndPredict call predicts one frame
 * ahead with the stored velocity, then corrects the position and the velocity by the measurement's
 * residual.
 */
#include "python/object_tracker.h"

#include <stdexcept>
#include <string>

namespace Qelvaris {

namespace {

size_t checkedCount(int n) {
    if (n < 0) throw std::length_error("The number of tracked objects must not be negative, got " + std::to_string(n));
    // The state of every object is allocated up front: a count no scene has would take gigabytes.
    if (n > ObjectTracker::MAX_OBJECTS) {
        throw std::length_error("The tracker follows at most " + std::to_string(ObjectTracker::MAX_OBJECTS) +
                                " objects, got " + std::to_string(n));
    }
    return static_cast<size_t>(n);
}

}  // namespace

// positions is declared before velocities and initialized, so checkedCount runs once and the other
// two vectors copy its size.
ObjectTracker::ObjectTracker(int n, float alpha_, float beta_)
    : alpha(alpha_),
      beta(beta_),
      positions(checkedCount(n)),
      velocities(positions.size()),
      initialized(positions.size(), false) {}

Point<float> ObjectTracker::updateAndPredict(int id, Point<float> const& measured) {
    if (id < 0 || static_cast<size_t>(id) >= positions.size()) {
        throw std::out_of_range("Object id " + std::to_string(id) + " is out of range: the tracker follows " +
                                std::to_string(positions.size()) + " objects");
    }
    Point<float>& position = positions[id];
    Point<float>& velocity = velocities[id];
    if (!initialized[id]) {
        initialized[id] = true;
        position = measured;
        return position;
    }
    // Worked example with the defaults: position (10, 0), velocity (1, 0), measured (13, 0) gives
    // predicted 11, residual 2, position 11 + 0.5 * 2 = 12 and velocity 1 + 0.005 * 2 = 1.01.
    Point<float> predicted(position.x + velocity.x, position.y + velocity.y);
    Point<float> residual(measured.x - predicted.x, measured.y - predicted.y);
    position = Point<float>(predicted.x + alpha * residual.x, predicted.y + alpha * residual.y);
    velocity = Point<float>(velocity.x + beta * residual.x, velocity.y + beta * residual.y);
    return position;
}

}  // namespace Qelvaris
