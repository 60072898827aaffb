// Helpers shared by the detection, alignment and recognition tests.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_test_support.h"
#include "sdk/facechip.h"
#include "sdk/qv_types.h"
#include "tiny_network_test_support.h"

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

// A temporary models folder, removed with its contents, that takes files and tiny networks.
struct TempDir {
    testnet::TempDir dir;

    std::string str() const { return dir.path(); }

    void write(std::string const& name, void const* data, size_t size) const {
        testnet::writeFile(dir.file(name), data, size);
    }
    void write(std::string const& name, std::string const& text) const { write(name, text.data(), text.size()); }

    // The plain ncnn pair <base>.params / <base>.bin.
    void writePair(std::string const& base, TinyNetwork const& net) const {
        testnet::writePair(str(), base, net.param, testnet::Weights{net.weights});
    }
    // A plain model archive named `name`.
    void writeArchive(std::string const& name, TinyNetwork const& net) const {
        testnet::writeArchive(dir.file(name), net.param, testnet::Weights{net.weights});
    }
};

}  // namespace Qelvaris::testing
