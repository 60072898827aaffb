// Entry-by-entry reading of an archive in any format and compression that
// libarchive understands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct archive;

namespace moor {

// Runs a function when the scope ends; an exception it throws is dropped.
class ScopeExit {
  public:
    explicit ScopeExit(std::function<void()> function) : function_(std::move(function)) {}
    ~ScopeExit() {
        if (!function_) return;
        try {
            function_();
        } catch (...) {
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    std::function<void()> function_;
};

// Owns one libarchive read handle. Every failure is a std::runtime_error,
// carrying libarchive's own words where it reported them.
class ArchiveReader {
  public:
    // Throws "Archive file not found." when nothing is at `path`, "Archive
    // file is not valid." when it cannot be examined. With a memory budget,
    // an archive whose decompression would need more memory than that (an
    // xz, lzma or lzip dictionary as its headers declare it) is refused
    // before its data is read, as is a decompressor whose needs cannot be
    // known (an external program, or one nested inside another).
    explicit ArchiveReader(const std::string& path, uint64_t memoryBudget = UINT64_MAX);
    // Reads the caller's bytes in place: they must outlive the reader.
    ArchiveReader(const uint8_t* data, std::size_t size);
    explicit ArchiveReader(std::vector<uint8_t>&& bytes);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry's path and bytes; an empty name at the end of the
    // archive. Throws when the entry's data ends before its declared size.
    std::pair<std::string, std::vector<uint8_t>> ExtractNext();
    // As ExtractNext(), but the data of an entry that `wanted` refuses is
    // skipped (it comes back empty), and a kept entry larger than `limit`
    // bytes throws before more than `limit` bytes are held. Skipping a
    // compressed entry decompresses it: that throws once more bytes than
    // the memory budget went by.
    std::pair<std::string, std::vector<uint8_t>> ExtractNext(const std::function<bool(const std::string&)>& wanted,
                                                             std::size_t limit);

    // Writes the next entry under the directory `root` (which must exist);
    // false at the end of the archive. Refuses absolute paths, ".."
    // components and writing through symbolic links, and never restores
    // set-user-id or set-group-id bits.
    bool ExtractNext(const std::string& root);

    void close();

  private:
    void init();
    void openMemory(const uint8_t* data, std::size_t size);
    void checkError(int code, bool closeOnFatal);
    // After the first header, when the decompressors are known: refuses
    // those whose memory needs pass the budget.
    void checkDecompressors();
    void skipData(const std::string& name);

    struct Release {
        void operator()(archive* handle) const;
    };

    std::unique_ptr<archive, Release> handle_;
    std::string path_;
    std::vector<uint8_t> bytes_;
    // The archive's own bytes when it was given in memory.
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    uint64_t memoryBudget_ = UINT64_MAX;
    bool decompressorsChecked_ = false;
};

// Copies the current entry's data blocks from `reader` to `writer`: 0 at the
// end of the data, otherwise the first failing result of either side.
int copy_data(archive* reader, archive* writer);

}  // namespace moor
