// A network as a module holds it: the graph, the bytes it was loaded from and
// the number of threads one run of it may use; and the one step every module
// takes with it: pixels in, normalised, run, outputs checked for their shape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn/mat.h"

namespace ncnn {
class Net;
class Extractor;
}  // namespace ncnn

namespace Qelvaris {
namespace Util {

class Engine;

// 8-bit interleaved pixels as a module hands them to its network.
struct NetworkPixels {
    const unsigned char* data;
    int type;  // an ncnn::Mat::PIXEL_* code: the pixels' layout and the conversion into the network's channels
    int width;
    int height;
    int stride = 0;        // bytes from one row to the next; 0 for packed rows
    int targetWidth = 0;   // the size the network reads, reached by a bilinear resize; 0 for the
    int targetHeight = 0;  // pixels' own size
};

// Per channel, the network reads (v - mean[c]) x scale[c]; a null array leaves its part out.
struct Normalisation {
    const float* mean = nullptr;
    const float* scale = nullptr;
};

// The network's input values made of `pixels`; empty when the pixels cannot be read as described.
ncnn::Mat networkInput(const NetworkPixels& pixels, const Normalisation& normalisation = {});

// An input blob and its values.
using NetworkInput = std::pair<const char*, ncnn::Mat>;

// An output a run must give, and the shape it must have.
struct NetworkOutput {
    enum class Form {
        AsComputed,  // handed back as the network gives it
        Flat,        // handed back as one row of all its values
        Row,         // must come as one row of values (h = c = 1)
    };
    const char* blob;
    Form form = Form::AsComputed;
    int minValues = 1;    // values it must hold at least, over all its channels
    int exactValues = 0;  // values it must hold exactly; 0 when any count from minValues up is taken
};

// Built only by the loaders of `Engine`. The runtime uses aligned weights of a
// network loaded from memory in place, so the weights buffer lives exactly as
// long as the graph: both are owned here and the graph is dropped first.
// Moving keeps that true, since the buffers are heap blocks whose addresses a
// move hands over unchanged; a moved-from value may only be destroyed. There
// is no assignment: member by member it would free the old weights while the
// old graph still refers to them, and no module needs it.
class LoadedNetwork {
  public:
    LoadedNetwork(const LoadedNetwork&) = delete;
    LoadedNetwork& operator=(const LoadedNetwork&) = delete;
    LoadedNetwork(LoadedNetwork&&) noexcept;
    LoadedNetwork& operator=(LoadedNetwork&&) = delete;
    ~LoadedNetwork();

    const ncnn::Net& net() const { return *m_net; }
    // Threads of one run: the module's cap, no more than were configured, at least one.
    uint32_t threads() const { return m_threads; }
    // An extractor on the network that runs on `threads()` threads.
    ncnn::Extractor extractor() const;

    // One run, intermediate blobs dropped as soon as they are used: feeds every input, then extracts the outputs
    // in order, each checked against its form and value count, into `results` (same order). Returns an empty text
    // when all went well; otherwise what went wrong (an input the network does not take, an output it does not
    // give, one of the wrong shape), for the caller's log line or exception, with `results` unusable.
    std::string run(const std::vector<NetworkInput>& inputs, const std::vector<NetworkOutput>& outputs,
                    std::vector<ncnn::Mat>& results) const;
    // The same for a network with one input and one output.
    std::string run(const NetworkInput& input, const NetworkOutput& output, ncnn::Mat& result) const;

  private:
    friend class Engine;
    LoadedNetwork(uint32_t threadCap, uint32_t configuredThreads);

    // Declared before the graph, so destroyed after it.
    std::vector<uint8_t> m_weights;
    std::vector<uint8_t> m_params;
    std::unique_ptr<ncnn::Net> m_net;
    uint32_t m_threads;
};

}  // namespace Util
}  // namespace Qelvaris
