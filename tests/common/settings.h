// The SDK's settings for modules built by a test.
#pragma once

#include <cstdint>

#include "sdk/qv_types.h"

namespace qvtest {

// What an SDK gets with no environment variable set, but `n` threads per inference. The module tests mostly take
// one: they share the machine with other suites, where more threads would only wait for a core.
inline Qelvaris::InternalConfig threads(uint32_t n) {
    Qelvaris::InternalConfig config;
    config.numThreads = n;
    return config;
}

// Settings whose recognition network (LITE) is compiled in: a start-up with them reads no model file.
inline Qelvaris::ConfigurationOptions liteOptions() {
    Qelvaris::ConfigurationOptions options;
    options.fr_model = Qelvaris::FacialRecognitionModel::LITE;
    return options;
}

}  // namespace qvtest
