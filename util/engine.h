// Loading a network from the model files in models_path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/loaded_network.h"

namespace ncnn {
class Net;
}
namespace spdlog {
class logger;
}

namespace Qelvaris {
namespace Util {

// A model comes in up to three forms, tried in this order:
//  1. a plain ncnn pair <models_path>/<base>.params + <base>.bin (only for
//     models that have one; base = the model name up to its first '.');
//  2. the plain archive: <models_path>/<model name> less ".enc";
//  3. the encrypted archive <models_path>/<model name>, each entry an
//     encrypted model container.
// An archive holds the weights as "model.qv" and the parameter text as
// "params.qv". A module holds what it loaded as one `LoadedNetwork`.
class Engine {
  public:
    enum class PlainPair { None, Try };

    // The procedure every file-backed module runs in its constructor.
    // `modelName` ends in ".qelvaris.enc"; `downloadName` is the script that
    // fetches it, named in the message when no form is present. The network
    // runs on `threadCap` threads at most, and on no more than
    // `configuredThreads`. Throws std::runtime_error on every failure; logs at
    // info level when the plain archive is used.
    static LoadedNetwork loadNetwork(const std::string& modelsPath, const std::string& modelName,
                                     const std::string& downloadName, PlainPair pair, uint32_t threadCap,
                                     uint32_t configuredThreads, const std::shared_ptr<spdlog::logger>& logger);

    // Loads a network compiled into the library: NUL-terminated parameter
    // text and `weightsLen` bytes of weights, referenced in place and not
    // owned (the compiled-in arrays are static; other callers keep theirs
    // alive), which must be consumed to the last byte. Throws
    // std::runtime_error otherwise.
    static LoadedNetwork loadEmbeddedNetwork(const char* params, const unsigned char* weights, size_t weightsLen,
                                             uint32_t threadCap, uint32_t configuredThreads);

    // Loads the plain archive at `path` into `net`.
    static void loadModel(const std::string& path, ncnn::Net& net, std::vector<uint8_t>& weights,
                          std::vector<uint8_t>& params);
    // Loads the encrypted archive at `path` into `net`.
    static void decryptLoadModel(const std::string& path, ncnn::Net& net, std::vector<uint8_t>& weights,
                                 std::vector<uint8_t>& params);

    // True when a file exists at `path` less its last four characters (the
    // whole path when it is shorter).
    static bool doesUnencryptedModelFileExist(const std::string& path);

    // The archive steps of the loaders, without a network.
    static void loadModel(const std::string& path, std::vector<uint8_t>& weights);
    static void loadModel(const std::string& path, std::vector<uint8_t>& weights, std::vector<uint8_t>& params);
    static void decryptLoadModel(const std::string& path, std::vector<uint8_t>& weights, std::vector<uint8_t>& params);
    static void decryptLoadModel(const std::string& path, std::vector<uint8_t>& weights, std::array<uint8_t, 16>& tag);
};

}  // namespace Util
}  // namespace Qelvaris
