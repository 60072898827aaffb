#include "util/archive.h"

#include <stdexcept>

#include "util/archive_reader.h"

namespace Qelvaris {
namespace Util {
namespace Archive {

ArchiveExtractor::ArchiveExtractor(const std::string& path) {
    moor::ArchiveReader reader(path);
    for (;;) {
        auto [name, bytes] = reader.ExtractNext();
        if (name.empty()) break;
        archives_[std::move(name)] = std::move(bytes);
    }
}

const std::vector<uint8_t>& ArchiveExtractor::entry(const std::string& name) const {
    auto found = archives_.find(name);
    if (found == archives_.end()) throw std::runtime_error("Unable to find archive for key: " + name);
    return found->second;
}

uint64_t ArchiveExtractor::getArchiveSize(const std::string& name) const { return entry(name).size(); }

const uint8_t* ArchiveExtractor::getArchiveData(const std::string& name) const { return entry(name).data(); }

}  // namespace Archive
}  // namespace Util
}  // namespace Qelvaris
