// A named tensor of the network graph.
#pragma once

#include <string>

#include "nn/mat.h"

namespace ncnn {

class Blob {
  public:
    Blob();
    std::string name;
    // Index of the layer that writes the blob, -1 when none does.
    int producer;
    // Index of the layer that reads it, -1 when none does.
    int consumer;
    Mat shape;
};

}  // namespace ncnn
