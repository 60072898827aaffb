// Tiny networks written by the tests: a parameter text from layer lines and
// weights from float arrays, stored as a plain ncnn pair or a model archive
// ("model.qv" = weights, "params.qv" = parameter text + NUL) in a temporary
// folder that serves as models_path.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/paths.h"

namespace qvtest {

// Weight bytes in the order the layers load them.
struct Weights {
    std::vector<uint8_t> bytes;

    // A weight blob led by the 4-byte zero tag (plain float32).
    Weights& tagged(const std::vector<float>& values) {
        const float tag = 0.f;
        append(&tag, 1);
        append(values.data(), values.size());
        return *this;
    }
    // Values stored without a tag (biases, batch-norm arrays).
    Weights& raw(const std::vector<float>& values) {
        append(values.data(), values.size());
        return *this;
    }

  private:
    void append(const float* values, size_t n) {
        const auto* p = reinterpret_cast<const uint8_t*>(values);
        bytes.insert(bytes.end(), p, p + n * sizeof(float));
    }
};

// "7767517", the layer and blob counts, then the layer lines
// ("Type name inputs outputs blobs... params"). Every blob is the output of
// exactly one layer, so the blob count is the sum of the output counts.
inline std::string paramText(const std::vector<std::string>& layers) {
    size_t blobs = 0;
    for (const std::string& line : layers) {
        std::istringstream fields(line);
        std::string type, name;
        size_t inputs = 0, outputs = 0;
        fields >> type >> name >> inputs >> outputs;
        blobs += outputs;
    }
    std::ostringstream text;
    text << "7767517\n" << layers.size() << " " << blobs << "\n";
    for (const std::string& line : layers) text << line << "\n";
    return text.str();
}

inline void writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The plain ncnn pair <dir>/<base>.params and <dir>/<base>.bin.
inline void writePair(const std::string& dir, const std::string& base, const std::string& param,
                      const Weights& weights) {
    writeFile(dir + "/" + base + ".params", param.data(), param.size());
    writeFile(dir + "/" + base + ".bin", weights.bytes.data(), weights.bytes.size());
}

// A plain (unencrypted) model archive at `path`.
inline void writeArchive(const std::string& path, const std::string& param, const Weights& weights) {
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot write " + path);
    }
    const std::vector<uint8_t> paramBytes(param.c_str(), param.c_str() + param.size() + 1);
    const std::pair<const char*, const std::vector<uint8_t>*> entries[] = {{"model.qv", &weights.bytes},
                                                                           {"params.qv", &paramBytes}};
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes->size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, bytes->data(), bytes->size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// The plain archive of a module whose model-name constant is `modelName`
// (ending in ".enc"), written where the module looks for it in `dir`.
inline void writeModuleArchive(const std::string& dir, const std::string& modelName, const std::string& param,
                               const Weights& weights) {
    writeArchive(dir + "/" + modelName.substr(0, modelName.size() - 4), param, weights);
}

}  // namespace qvtest
