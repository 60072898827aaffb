// An archive file read into memory, its entries looked up by name.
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
    // Reads only the entries named in `names`, skipping the others unread,
    // and throws std::runtime_error once the entries kept would hold more
    // than `budget` bytes in all: an archive's headers may promise anything.
    ArchiveExtractor(const std::string& path, const std::vector<std::string>& names, uint64_t budget);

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
