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
#include "tests/common/settings.h"
#include "tests/common/tiny_network.h"

namespace qvtest {

using namespace Qelvaris;

// A tiny recognition network: the input's per-channel means through one fully connected layer,
// output[o] = sum_c weight(o, c) x mean_c + bias(o).
struct TinyNetwork {
    std::string param;
    std::vector<uint8_t> weights;

    TinyNetwork(std::string const& inputBlob, std::string const& outputBlob, int outputs,
                std::function<float(int, int)> const& weight, std::function<float(int)> const& bias) {
        param = qvtest::paramText({"Input " + inputBlob + " 0 1 " + inputBlob + " 0=112 1=112 2=3",
                                   "Pooling means 1 1 " + inputBlob + " means 0=1 4=1",
                                   "InnerProduct " + outputBlob + " 1 1 means " + outputBlob +
                                       " 0=" + std::to_string(outputs) + " 1=1 2=" + std::to_string(outputs * 3)});
        std::vector<float> products, biases;
        for (int o = 0; o < outputs; o++)
            for (int c = 0; c < 3; c++) products.push_back(weight(o, c));
        for (int o = 0; o < outputs; o++) biases.push_back(bias(o));
        weights = qvtest::Weights().tagged(products).raw(biases).bytes;
    }
};

// A temporary models folder, removed with its contents, that takes files and tiny networks.
struct ModelsDir {
    TempDir dir;

    std::string str() const { return dir.path(); }

    void write(std::string const& name, void const* data, size_t size) const {
        qvtest::writeFile(dir.file(name), data, size);
    }
    void write(std::string const& name, std::string const& text) const { write(name, text.data(), text.size()); }

    // The plain ncnn pair <base>.params / <base>.bin.
    void writePair(std::string const& base, TinyNetwork const& net) const {
        qvtest::writePair(str(), base, net.param, qvtest::Weights{net.weights});
    }
    // A plain model archive named `name`.
    void writeArchive(std::string const& name, TinyNetwork const& net) const {
        qvtest::writeArchive(dir.file(name), net.param, qvtest::Weights{net.weights});
    }
};

}  // namespace qvtest
