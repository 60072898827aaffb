// Any byte string as a model archive file: the extractor either refuses it
// or answers lookups within the entries it read, both reading every entry
// and in the loader's form (two named entries), within a byte budget that
// also bounds the decompressor's memory as the archive's headers declare it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/archive.h"

using Qelvaris::Util::Archive::ArchiveExtractor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The extractor reads files: hand it an in-memory one.
    const int fd = memfd_create("archive", 0);
    if (fd < 0) std::abort();
    if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::vector<std::vector<std::string>> forms = {{}, {"model.qv", "params.qv"}};
    for (const std::vector<std::string>& names : forms) {
        try {
            const ArchiveExtractor archive(path, names, 256 << 20);
            for (const char* name : {"model.qv", "params.qv"}) {
                try {
                    const uint64_t entrySize = archive.getArchiveSize(name);
                    const uint8_t* entry = archive.getArchiveData(name);
                    volatile uint8_t sum = 0;
                    for (uint64_t i = 0; i < entrySize; ++i) sum = sum + entry[i];
                } catch (const std::runtime_error&) {
                }
            }
        } catch (const std::runtime_error&) {
        }
    }
    close(fd);
    return 0;
}
