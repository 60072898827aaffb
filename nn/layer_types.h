// Internal: how a built-in layer type is registered. Its file ends with
// NCNN_DEFINE_CREATOR(Type), Type being the class and the name parameter
// files use; that line is the type's only registration: the build gathers
// those lines into the list create_layer searches (nn/layer_list.cmake).
#pragma once

#include "nn/layer.h"

#define NCNN_DEFINE_CREATOR(name) \
    Layer* create_layer_##name() { return new name; }
