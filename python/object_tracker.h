// Smooths the positions of a fixed set of tracked objects from frame to frame.
#pragma once

#include <vector>

#include "sdk/qv_types.h"

namespace Qelvaris {

// One alpha-beta filter (constant velocity, one frame per step) per object; objects are numbered 0 to n - 1.
class ObjectTracker {
  public:
    // Throws std::length_error for a negative n or one above MAX_OBJECTS.
    ObjectTracker(int n, float alpha = 0.5f, float beta = 0.005f);
    // About 17 bytes of state per object: a million objects take 17 MB.
    static constexpr int MAX_OBJECTS = 1 << 20;

    // Feeds the measured position of object `id` and returns its filtered position. The first measurement of an
    // object is returned as it is. Throws std::out_of_range for an id outside 0 to n - 1.
    Point<float> updateAndPredict(int id, Point<float> const& measured);

    float alpha;
    float beta;
    std::vector<Point<float>> positions;
    std::vector<Point<float>> velocities;  // pixels per frame
    std::vector<bool> initialized;
};

}  // namespace Qelvaris
