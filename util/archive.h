// A whole archive file read into memory, its entries looked up by name.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Qelvaris {
namespace Util {
namespace Archive {

class ArchiveExtractor {
public:
    // Reads every entry of the archive at `path`; a later entry replaces an
    // earlier one of the same name. Throws std::runtime_error when the file
    // cannot be read (see moor::ArchiveReader).
    explicit ArchiveExtractor(const std::string& path);

    // The entry's size and first byte; the bytes stay valid while the
    // extractor lives. Both throw "Unable to find archive for key: " + name
    // for a name that is not in the archive.
    uint64_t getArchiveSize(const std::string& name) const;
    const uint8_t* getArchiveData(const std::string& name) const;

private:
    const std::vector<uint8_t>& entry(const std::string& name) const;

    std::unordered_map<std::string, std::vector<uint8_t>> archives_;
};

}  // namespace Archive
}  // namespace Util
}  // namespace Qelvaris
