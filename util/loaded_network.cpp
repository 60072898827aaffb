#include "util/loaded_network.h"

#include <algorithm>

#include "nn/net.h"

namespace Qelvaris {
namespace Util {

LoadedNetwork::LoadedNetwork(uint32_t threadCap, uint32_t configuredThreads)
    : m_net(std::make_unique<ncnn::Net>()), m_threads(std::max(1u, std::min(threadCap, configuredThreads))) {}

LoadedNetwork::LoadedNetwork(LoadedNetwork&&) noexcept = default;

LoadedNetwork::~LoadedNetwork() = default;

ncnn::Extractor LoadedNetwork::extractor() const {
    ncnn::Extractor extractor = m_net->create_extractor();
    extractor.set_num_threads(static_cast<int>(m_threads));
    return extractor;
}

}  // namespace Util
}  // namespace Qelvaris
