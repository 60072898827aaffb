#include "util/archive.h"

#include <algorithm>
#include <stdexcept>

#include "util/archive_reader.h"

namespace Qelvaris {
namespace Util {
namespace Archive {

ArchiveExtractor::ArchiveExtractor(const std::string& path) : ArchiveExtractor(path, {}, UINT64_MAX) {}

ArchiveExtractor::ArchiveExtractor(const std::string& path, const std::vector<std::string>& names, uint64_t budget) {
    // the decompressor may hold no more than the entries
    moor::ArchiveReader reader(path, budget);
    const auto wanted = [&names](const std::string& name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    // Bytes of the entries kept; an entry read again replaces its earlier
    // copy, which then no longer counts.
    uint64_t held = 0;
    for (;;) {
        const uint64_t left = budget - held;
        auto [name, bytes] = reader.ExtractNext(wanted, left > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left));
        if (name.empty()) break;
        if (!wanted(name)) continue;
        auto& slot = archives_[std::move(name)];
        held = held - slot.size() + bytes.size();
        slot = std::move(bytes);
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
