/*
 * Loads neural networks from a plain parameter and weights file pair, a plain model archive or an
 * encrypted one, and fills a LoadedNetwork with the result. loadNetwork tries these sources in
 * that order. The archive paths read the weights and parameter entries into vectors, deciphering
 * them through ModelCrypto when encrypted, and loadFromBuffers hands those vectors to the network.
 * The buffers are members of the LoadedNetwork, so they stay alive with the network loaded from
 * them.
 */
#include "util/engine.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <stdexcept>

#include "nn/net.h"
#include "util/archive.h"
#include "util/crypto.h"

namespace Qelvaris {
namespace Util {
namespace {

const std::string WEIGHTS_ENTRY = "model.qv";
const std::string PARAMS_ENTRY = "params.qv";
// Most bytes read from one model archive: the largest network served is
// about 15 MB; a damaged or hostile archive may promise gigabytes.
constexpr uint64_t ARCHIVE_BUDGET = uint64_t{256} << 20;

Archive::ArchiveExtractor openArchive(const std::string& path, bool withParams) {
    // The parameter entry is requested only when the caller will read it.
    if (withParams) return Archive::ArchiveExtractor(path, {WEIGHTS_ENTRY, PARAMS_ENTRY}, ARCHIVE_BUDGET);
    return Archive::ArchiveExtractor(path, {WEIGHTS_ENTRY}, ARCHIVE_BUDGET);
}

bool fileExists(const std::string& path) {
    struct stat info;
    // Any stat failure, not only a missing file, counts as absent.
    return stat(path.c_str(), &info) == 0;
}

void copyEntry(const Archive::ArchiveExtractor& archive, const std::string& name, std::vector<uint8_t>& out) {
    const uint64_t size = archive.getArchiveSize(name);
    const uint8_t* data = archive.getArchiveData(name);
    // Copies the bytes out because the archive is a local of the caller and is destroyed when the
    // caller returns.
    out.assign(data, data + size);
}

void decryptEntry(const Archive::ArchiveExtractor& archive, const Cryptography::ModelCrypto& crypto,
                  const std::string& name, std::vector<uint8_t>& out, Cryptography::Tag& tag) {
    crypto.decryptBuffer(archive.getArchiveData(name), archive.getArchiveSize(name), out, tag);
}

// Loads the network from the two buffers. The parameter text is read up to
// its NUL byte, so one is appended when the entry did not end with it; the
// weights must be consumed to the last byte.
void loadFromBuffers(const std::string& path, ncnn::Net& net, std::vector<uint8_t>& weights,
                     std::vector<uint8_t>& params) {
    // e.g. an entry abc becomes abc plus NUL and an empty entry a single NUL; an entry already
    // ending in NUL is left as is.
    if (params.empty() || params.back() != '\0') params.push_back('\0');
    const int paramResult = net.load_param_mem(reinterpret_cast<const char*>(params.data()));
    const int consumed = net.load_model(weights.data(), weights.size());
    // Both results are checked after both loads; a negative count or one short of the buffer size
    // fails alike.
    if (paramResult != 0 || consumed < 0 || static_cast<std::size_t>(consumed) != weights.size()) {
        throw std::runtime_error("There was an error loading model file at path: " + path);
    }
}

}  // namespace

LoadedNetwork Engine::loadNetwork(const std::string& modelsPath, const std::string& modelName,
                                  const std::string& downloadName, PlainPair pair, uint32_t threadCap,
                                  uint32_t configuredThreads, const std::shared_ptr<spdlog::logger>& logger) {
    LoadedNetwork loaded(threadCap, configuredThreads);
    ncnn::Net& net = *loaded.m_net;
    if (pair == PlainPair::Try) {
        // The stem is modelName up to its first '.'; e.g. path m and name face.pack look for
        // m/face.bin and m/face.params. With no '.', find gives npos and the whole name is kept.
        const std::string base = modelsPath + "/" + modelName.substr(0, modelName.find('.'));
        const std::string weightsPath = base + ".bin";
        const std::string paramsPath = base + ".params";
        if (fileExists(weightsPath) && fileExists(paramsPath)) {
            // Read from the files, the weights are kept by the network itself.
            if (net.load_param(paramsPath.c_str()) != 0 || net.load_model(weightsPath.c_str()) != 0) {
                throw std::runtime_error("There was an error loading model bin/params at path: " + modelsPath);
            }
            // A found pair wins even if an archive also exists, and a pair that fails to load
            // throws rather than falling back.
            return loaded;
        }
    }

    const std::string path = modelsPath + "/" + modelName;
    if (doesUnencryptedModelFileExist(path)) {
        // The unencrypted archive is the path minus its last four characters; e.g. m/net.zip.enc
        // gives m/net.zip.
        const std::string plainPath = path.substr(0, path.size() - 4);
        if (logger) logger->info("Found {}, loading unencrypted model", plainPath);
        loadModel(plainPath, net, loaded.m_weights, loaded.m_params);
    } else if (!fileExists(path)) {
        throw std::runtime_error("Unable to open model file (" + modelName + "). Be sure to run " + downloadName +
                                 " and set the modelsPath correctly");
    } else {
        decryptLoadModel(path, net, loaded.m_weights, loaded.m_params);
    }
    return loaded;
}

LoadedNetwork Engine::loadEmbeddedNetwork(const char* params, const unsigned char* weights, size_t weightsLen,
                                          uint32_t threadCap, uint32_t configuredThreads) {
    LoadedNetwork loaded(threadCap, configuredThreads);
    // The same checks as loadFromBuffers, except that the parameter text must already end in NUL
    // since it cannot be extended here.
    const int paramResult = loaded.m_net->load_param_mem(params);
    const int consumed = loaded.m_net->load_model(weights, weightsLen);
    if (paramResult != 0 || consumed < 0 || static_cast<size_t>(consumed) != weightsLen) {
        throw std::runtime_error("There was an error loading the model file into memory");
    }
    return loaded;
}

void Engine::loadModel(const std::string& path, ncnn::Net& net, std::vector<uint8_t>& weights,
                       std::vector<uint8_t>& params) {
    loadModel(path, weights, params);
    loadFromBuffers(path, net, weights, params);
}

void Engine::decryptLoadModel(const std::string& path, ncnn::Net& net, std::vector<uint8_t>& weights,
                              std::vector<uint8_t>& params) {
    decryptLoadModel(path, weights, params);
    loadFromBuffers(path, net, weights, params);
}

bool Engine::doesUnencryptedModelFileExist(const std::string& path) {
    // Paths shorter than four characters are checked as they are.
    return fileExists(path.size() < 4 ? path : path.substr(0, path.size() - 4));
}

void Engine::loadModel(const std::string& path, std::vector<uint8_t>& weights) {
    // Opens the archive without the parameter entry, for callers that need only the weights.
    const Archive::ArchiveExtractor archive = openArchive(path, false);
    copyEntry(archive, WEIGHTS_ENTRY, weights);
}

void Engine::loadModel(const std::string& path, std::vector<uint8_t>& weights, std::vector<uint8_t>& params) {
    const Archive::ArchiveExtractor archive = openArchive(path, true);
    copyEntry(archive, WEIGHTS_ENTRY, weights);
    copyEntry(archive, PARAMS_ENTRY, params);
}

void Engine::decryptLoadModel(const std::string& path, std::vector<uint8_t>& weights, std::vector<uint8_t>& params) {
    const Archive::ArchiveExtractor archive = openArchive(path, true);
    const Cryptography::ModelCrypto crypto;
    Cryptography::Tag tag;
    decryptEntry(archive, crypto, WEIGHTS_ENTRY, weights, tag);
    // Both entries go through one ModelCrypto; tag ends up holding the parameter entry's header
    // tag because the second call overwrites it.
    decryptEntry(archive, crypto, PARAMS_ENTRY, params, tag);
}

void Engine::decryptLoadModel(const std::string& path, std::vector<uint8_t>& weights, std::array<uint8_t, 16>& tag) {
    const Archive::ArchiveExtractor archive = openArchive(path, false);
    const Cryptography::ModelCrypto crypto;
    decryptEntry(archive, crypto, WEIGHTS_ENTRY, weights, tag);
}

}  // namespace Util
}  // namespace Qelvaris
