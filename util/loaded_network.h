// A network as a module holds it: the graph, the bytes it was loaded from and
// the number of threads one run of it may use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ncnn {
class Net;
class Extractor;
}  // namespace ncnn

namespace Qelvaris {
namespace Util {

class Engine;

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
