// Helpers shared by the detection, alignment and recognition tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "module_test_support.h"

namespace Qelvaris::testing {

using moduletest::area;
using moduletest::CapturingLogger;
using moduletest::dataPath;
using moduletest::loadRgb;
using moduletest::makeChip;

// One network thread by default: the tests share the machine with other work, where OpenMP teams only wait.
inline InternalConfig testConfig(uint32_t threads = 1) {
    InternalConfig config;
    config.numThreads = threads;
    return config;
}

// A tiny recognition network: the input's per-channel means through one fully connected layer,
// output[o] = sum_c weight(o, c) x mean_c + bias(o).
struct TinyNetwork {
    std::string param;
    std::vector<uint8_t> weights;

    TinyNetwork(std::string const& inputBlob, std::string const& outputBlob, int outputs,
                std::function<float(int, int)> const& weight, std::function<float(int)> const& bias) {
        const std::string n = std::to_string(outputs);
        param = "7767517\n3 3\n";
        param += "Input " + inputBlob + " 0 1 " + inputBlob + " 0=112 1=112 2=3\n";
        param += "Pooling means 1 1 " + inputBlob + " means 0=1 4=1\n";
        param += "InnerProduct " + outputBlob + " 1 1 means " + outputBlob + " 0=" + n +
                 " 1=1 2=" + std::to_string(outputs * 3) + "\n";
        std::vector<float> values;
        for (int o = 0; o < outputs; o++)
            for (int c = 0; c < 3; c++) values.push_back(weight(o, c));
        for (int o = 0; o < outputs; o++) values.push_back(bias(o));
        weights.assign(4, 0);  // tag of plain float32 weights
        const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
        weights.insert(weights.end(), bytes, bytes + values.size() * sizeof(float));
    }
};

// A directory under the system's temporary folder, removed with its contents.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_recognizer_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string str() const { return path.string(); }

    void write(std::string const& name, void const* data, size_t size) const {
        std::ofstream out(path / name, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    void write(std::string const& name, std::string const& text) const { write(name, text.data(), text.size()); }

    // The plain ncnn pair <base>.params / <base>.bin.
    void writePair(std::string const& base, TinyNetwork const& net) const {
        write(base + ".params", net.param);
        write(base + ".bin", net.weights.data(), net.weights.size());
    }
    // A plain model archive: "model.qv" (weights) and "params.qv" (parameter text and a NUL).
    void writeArchive(std::string const& name, TinyNetwork const& net) const {
        struct archive* a = archive_write_new();
        archive_write_set_format_ustar(a);
        archive_write_open_filename(a, (path / name).c_str());
        auto add = [a](const char* entryName, void const* data, size_t size) {
            struct archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, entryName);
            archive_entry_set_size(entry, static_cast<la_int64_t>(size));
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_write_header(a, entry);
            archive_write_data(a, data, size);
            archive_entry_free(entry);
        };
        add("model.qv", net.weights.data(), net.weights.size());
        add("params.qv", net.param.c_str(), net.param.size() + 1);
        archive_write_close(a);
        archive_write_free(a);
    }
};

}  // namespace Qelvaris::testing
