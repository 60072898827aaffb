// Internal: the built-in layer types, one creator function each.
#pragma once

#include "nn/layer.h"

// X(type name as written in parameter files)
#define NCNN_BUILTIN_LAYERS(X) \
    X(AbsVal)                  \
    X(BatchNorm)               \
    X(Bias)                    \
    X(BinaryOp)                \
    X(Clip)                    \
    X(Concat)                  \
    X(Convolution)             \
    X(ConvolutionDepthWise)    \
    X(Crop)                    \
    X(Deconvolution)           \
    X(DeconvolutionDepthWise)  \
    X(Dropout)                 \
    X(ELU)                     \
    X(Eltwise)                 \
    X(Flatten)                 \
    X(GroupNorm)               \
    X(HardSigmoid)             \
    X(HardSwish)               \
    X(InnerProduct)            \
    X(Input)                   \
    X(Interp)                  \
    X(MemoryData)              \
    X(Mish)                    \
    X(Noop)                    \
    X(PReLU)                   \
    X(Padding)                 \
    X(Permute)                 \
    X(Pooling)                 \
    X(ReLU)                    \
    X(Reshape)                 \
    X(Scale)                   \
    X(ShuffleChannel)          \
    X(Sigmoid)                 \
    X(Slice)                   \
    X(Softmax)                 \
    X(Split)                   \
    X(Swish)                   \
    X(TanH)                    \
    X(UnaryOp)

namespace ncnn {
#define NCNN_DECLARE_CREATOR(name) Layer* create_layer_##name();
NCNN_BUILTIN_LAYERS(NCNN_DECLARE_CREATOR)
#undef NCNN_DECLARE_CREATOR
}  // namespace ncnn

#define NCNN_DEFINE_CREATOR(name) \
    Layer* create_layer_##name() { return new name; }
