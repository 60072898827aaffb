#include "util/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace moor {
namespace {

constexpr std::size_t OPEN_BLOCK_SIZE = 10240;
// Bytes asked of libarchive per read, and the most reserved up front from an
// entry's declared size (which a damaged header may overstate).
constexpr std::size_t READ_STEP = std::size_t{1} << 20;
constexpr std::size_t MAX_RESERVE = std::size_t{256} << 20;

std::string errorText(archive* handle) {
    const char* text = handle ? archive_error_string(handle) : nullptr;
    return text ? text : "Unknown archive error";
}

// True for a relative path without ".." components.
std::string overLimit(const std::string& name, std::size_t limit) {
    return "Archive entry " + name + " exceeds the " + std::to_string(limit) + " bytes left to read";
}

bool isContainedPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

std::string canonicalDirectory(const std::string& root) {
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved)) throw std::runtime_error("Extraction directory not found: " + root);
    return resolved;
}

// Random access to an archive's raw bytes, for reading the headers of its
// compression before the data is decompressed.
class RawBytes {
  public:
    explicit RawBytes(const std::string& path) : file_(path, std::ios::binary) {
        if (file_.seekg(0, std::ios::end)) size_ = static_cast<uint64_t>(file_.tellg());
    }
    RawBytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint64_t size() const { return size_; }
    // n bytes at offset into out; false when they are not all there
    bool read(uint64_t offset, std::size_t n, uint8_t* out) {
        if (offset > size_ || n > size_ - offset) return false;
        if (data_) {
            std::memcpy(out, data_ + offset, n);
            return true;
        }
        file_.clear();
        return static_cast<bool>(
            file_.seekg(static_cast<std::streamoff>(offset)).read(reinterpret_cast<char*>(out), n));
    }

  private:
    std::ifstream file_;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

const std::runtime_error damagedHeaders(const char* format) {
    return std::runtime_error(std::string("Archive ") + format + " headers cannot be followed");
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

const uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// An xz variable-length integer (7 bits a byte, low first, at most 9 bytes).
bool xzNumber(const std::vector<uint8_t>& bytes, std::size_t& at, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9 && at < bytes.size(); ++i) {
        const uint8_t b = bytes[at++];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return i == 0 || b != 0;
    }
    return false;
}

// Largest dictionary that any block of any stream of an xz file declares.
// The blocks are found through each stream's index, read from the end of
// the file; the checksums are left to the decompressor.
uint64_t xzDictionary(RawBytes& raw) {
    constexpr uint64_t MAX_INDEX = uint64_t{64} << 20;  // a few bytes a block
    uint64_t largest = 0;
    uint64_t end = raw.size();
    while (end > 0) {
        // stream padding: groups of four zero bytes, read a block at a time
        while (end >= 4) {
            uint8_t block[4096];
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(end, sizeof(block))) / 4 * 4;
            if (!raw.read(end - n, n, block)) throw damagedHeaders("xz");
            std::size_t kept = n;
            while (kept >= 4 && le32(block + kept - 4) == 0) kept -= 4;
            end -= n - kept;
            if (kept > 0) break;
        }
        if (end == 0) break;
        uint8_t word[12];
        if (end < 24 || !raw.read(end - 12, 12, word) || word[10] != 'Y' || word[11] != 'Z') throw damagedHeaders("xz");
        const uint64_t indexSize = (static_cast<uint64_t>(le32(word + 4)) + 1) * 4;
        if (indexSize > MAX_INDEX || indexSize > end - 24) throw damagedHeaders("xz");
        const uint64_t indexStart = end - 12 - indexSize;
        std::vector<uint8_t> index(indexSize);
        if (!raw.read(indexStart, index.size(), index.data()) || index[0] != 0) throw damagedHeaders("xz");
        std::size_t at = 1;
        uint64_t records = 0;
        if (!xzNumber(index, at, records) || records > indexSize / 2) throw damagedHeaders("xz");
        std::vector<uint64_t> blockSizes;
        uint64_t blocksTotal = 0;
        for (uint64_t r = 0; r < records; ++r) {
            uint64_t unpadded = 0, uncompressed = 0;
            if (!xzNumber(index, at, unpadded) || !xzNumber(index, at, uncompressed) || unpadded < 5 ||
                unpadded > indexStart)
                throw damagedHeaders("xz");
            blockSizes.push_back((unpadded + 3) / 4 * 4);
            blocksTotal += blockSizes.back();
            if (blocksTotal > indexStart) throw damagedHeaders("xz");
        }
        if (indexStart < blocksTotal + 12) throw damagedHeaders("xz");
        const uint64_t streamStart = indexStart - blocksTotal - 12;
        if (!raw.read(streamStart, 12, word) || std::memcmp(word, XZ_MAGIC, 6) != 0) throw damagedHeaders("xz");
        uint64_t pos = streamStart + 12;
        for (const uint64_t blockSize : blockSizes) {
            uint8_t sizeByte = 0;
            if (!raw.read(pos, 1, &sizeByte) || sizeByte == 0) throw damagedHeaders("xz");
            std::vector<uint8_t> header((sizeByte + 1u) * 4);
            if (header.size() > blockSize || !raw.read(pos, header.size(), header.data())) throw damagedHeaders("xz");
            header.resize(header.size() - 4);  // the checksum
            const uint8_t flags = header[1];
            std::size_t hat = 2;
            uint64_t ignored = 0;
            if ((flags & 0x40) && !xzNumber(header, hat, ignored)) throw damagedHeaders("xz");
            if ((flags & 0x80) && !xzNumber(header, hat, ignored)) throw damagedHeaders("xz");
            for (int f = 0; f <= (flags & 3); ++f) {
                uint64_t id = 0, propsSize = 0;
                if (!xzNumber(header, hat, id) || !xzNumber(header, hat, propsSize) || propsSize > header.size() - hat)
                    throw damagedHeaders("xz");
                if (id == 0x21) {  // LZMA2: the dictionary size in one byte
                    const unsigned bits = propsSize == 1 ? header[hat] & 0x3F : 64;
                    if (bits > 40) throw damagedHeaders("xz");
                    const uint64_t dictionary =
                        bits == 40 ? 0xFFFFFFFFu : (uint64_t{2} | (bits & 1)) << (bits / 2 + 11);
                    largest = std::max(largest, dictionary);
                }
                hat += static_cast<std::size_t>(propsSize);
            }
            pos += blockSize;
        }
        end = streamStart;
    }
    return largest;
}

// Largest dictionary of the members of an lzip file, found from the end:
// each member's trailer ends with the member's size.
uint64_t lzipDictionary(RawBytes& raw) {
    uint64_t largest = 0;
    uint64_t end = raw.size();
    while (end > 0) {
        uint8_t field[8];
        if (end < 26 || !raw.read(end - 8, 8, field)) throw damagedHeaders("lzip");
        const uint64_t memberSize = le64(field);
        if (memberSize < 26 || memberSize > end) throw damagedHeaders("lzip");
        const uint64_t start = end - memberSize;
        uint8_t header[6];
        if (!raw.read(start, 6, header) || std::memcmp(header, "LZIP", 4) != 0) throw damagedHeaders("lzip");
        const unsigned exponent = header[5] & 0x1F;
        if (exponent < 12 || exponent > 29) throw damagedHeaders("lzip");
        const uint64_t base = uint64_t{1} << exponent;
        largest = std::max(largest, base - base / 16 * ((header[5] >> 5) & 7));
        end = start;
    }
    return largest;
}

// The most memory a decompressor of a fixed window may take; 0 for one
// whose needs come from the archive's headers or cannot be known.
uint64_t fixedDecompressorMemory(int code) {
    switch (code) {
        case ARCHIVE_FILTER_NONE:
        case ARCHIVE_FILTER_UU:
        case ARCHIVE_FILTER_RPM:
            return 1;
        case ARCHIVE_FILTER_GZIP:
        case ARCHIVE_FILTER_COMPRESS:
            return std::size_t{1} << 20;
        case ARCHIVE_FILTER_BZIP2:
        case ARCHIVE_FILTER_LZ4:
            return std::size_t{16} << 20;
        case ARCHIVE_FILTER_ZSTD:
            return std::size_t{160} << 20;  // the library's default window limit, 128 MiB, and its buffers
        default:
            return 0;
    }
}

// Memory the decompressor `code` needs for the archive in `raw`, read from
// the headers of an xz, lzma or lzip file.
uint64_t dictionaryOf(int code, RawBytes& raw) {
    if (code == ARCHIVE_FILTER_XZ) return xzDictionary(raw);
    if (code == ARCHIVE_FILTER_LZIP) return lzipDictionary(raw);
    uint8_t header[5];
    if (!raw.read(0, 5, header)) throw damagedHeaders("lzma");
    return le32(header + 1);
}

void refuseOverBudget(uint64_t need, uint64_t budget) {
    if (need > budget) {
        throw std::runtime_error("Archive decompression needs " + std::to_string(need) +
                                 " bytes of memory, more than the budget of " + std::to_string(budget));
    }
}

}  // namespace

void ArchiveReader::Release::operator()(archive* handle) const {
    archive_read_close(handle);
    archive_read_free(handle);
}

ArchiveReader::ArchiveReader(const std::string& path, uint64_t memoryBudget)
    : handle_(archive_read_new()), path_(path), memoryBudget_(memoryBudget) {
    struct stat info;
    if (stat(path_.c_str(), &info) != 0) {
        throw std::runtime_error(errno == ENOENT ? "Archive file not found." : "Archive file is not valid.");
    }
    if (memoryBudget_ != UINT64_MAX) {
        // xz and lzip files are known by their magic numbers: their headers
        // are read before the decompressor sets up a dictionary of the size
        // they declare (lzma files have none; they are checked once found)
        RawBytes raw(path_);
        uint8_t magic[6] = {};
        raw.read(0, sizeof(magic), magic);
        if (std::memcmp(magic, XZ_MAGIC, 6) == 0) refuseOverBudget(xzDictionary(raw), memoryBudget_);
        if (std::memcmp(magic, "LZIP", 4) == 0) refuseOverBudget(lzipDictionary(raw), memoryBudget_);
    }
    init();
    checkError(archive_read_open_filename(handle_.get(), path_.c_str(), OPEN_BLOCK_SIZE), true);
}

ArchiveReader::ArchiveReader(const uint8_t* data, std::size_t size) : handle_(archive_read_new()) {
    openMemory(data, size);
}

ArchiveReader::ArchiveReader(std::vector<uint8_t>&& bytes) : handle_(archive_read_new()), bytes_(std::move(bytes)) {
    openMemory(bytes_.data(), bytes_.size());
}

ArchiveReader::~ArchiveReader() { close(); }

void ArchiveReader::init() {
    if (!handle_) throw std::runtime_error("Unable to create an archive reader");
    checkError(archive_read_support_format_all(handle_.get()), true);
    checkError(archive_read_support_filter_all(handle_.get()), true);
}

void ArchiveReader::openMemory(const uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    init();
    checkError(archive_read_open_memory(handle_.get(), data, size), true);
}

void ArchiveReader::checkError(int code, bool closeOnFatal) {
    if (code == ARCHIVE_OK || code == ARCHIVE_WARN) return;
    std::string message = errorText(handle_.get());
    if (closeOnFatal && code == ARCHIVE_FATAL) close();
    throw std::runtime_error(message);
}

void ArchiveReader::close() { handle_.reset(); }

void ArchiveReader::checkDecompressors() {
    if (decompressorsChecked_) return;
    decompressorsChecked_ = true;
    if (memoryBudget_ == UINT64_MAX) return;
    archive* handle = handle_.get();
    // Filter 0 is the one nearest the entries, the last one reads the file
    // itself: only a decompressor right above it can be read from the file.
    const int count = archive_filter_count(handle);
    for (int i = 0; i < count; ++i) {
        const int code = archive_filter_code(handle, i);
        uint64_t need = fixedDecompressorMemory(code);
        if (need == 0 && i == count - 2 &&
            (code == ARCHIVE_FILTER_XZ || code == ARCHIVE_FILTER_LZMA || code == ARCHIVE_FILTER_LZIP)) {
            RawBytes raw = data_ ? RawBytes(data_, size_) : RawBytes(path_);
            need = std::max<uint64_t>(dictionaryOf(code, raw), 1);
        }
        if (need == 0) {
            const char* name = archive_filter_name(handle, i);
            throw std::runtime_error(std::string("Archive decompressor ") + (name ? name : "?") +
                                     " is refused: its memory needs cannot be known");
        }
        refuseOverBudget(need, memoryBudget_);
    }
}

void ArchiveReader::skipData(const std::string& name) {
    archive* handle = handle_.get();
    // An entry of a plain tar is skipped by seeking; anything else has to be
    // decompressed on the way, which is what the limit bounds.
    if (archive_filter_count(handle) <= 1 &&
        (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
        checkError(archive_read_data_skip(handle), false);
        return;
    }
    const uint64_t limit = memoryBudget_;
    uint64_t seen = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(handle, &block, &size, &offset);
        if (result == ARCHIVE_EOF) return;
        if (result < ARCHIVE_OK) throw std::runtime_error(errorText(handle));
        seen += size;
        if (seen > limit) {
            throw std::runtime_error("Archive entry " + name + " exceeds the budget of " + std::to_string(limit) +
                                     " bytes while skipped");
        }
    }
}

std::pair<std::string, std::vector<uint8_t>> ArchiveReader::ExtractNext() {
    return ExtractNext([](const std::string&) { return true; }, SIZE_MAX);
}

std::pair<std::string, std::vector<uint8_t>> ArchiveReader::ExtractNext(
    const std::function<bool(const std::string&)>& wanted, std::size_t limit) {
    if (!handle_) throw std::runtime_error("Archive reader is closed");
    archive_entry* entry = nullptr;
    int result = archive_read_next_header(handle_.get(), &entry);
    if (result == ARCHIVE_EOF) return {};
    checkError(result, false);
    checkDecompressors();

    const char* pathname = archive_entry_pathname(entry);
    std::string name = pathname ? pathname : "";
    const bool sized = archive_entry_size_is_set(entry);
    const int64_t declared = sized ? std::max<int64_t>(archive_entry_size(entry), 0) : 0;
    if (sized && declared == 0) return {std::move(name), {}};
    if (!wanted(name)) {
        skipData(name);
        return {std::move(name), {}};
    }
    if (sized && static_cast<uint64_t>(declared) > limit) throw std::runtime_error(overLimit(name, limit));

    // An entry of unknown size is read to the end of its data.
    std::vector<uint8_t> bytes;
    if (sized) bytes.reserve(std::min<uint64_t>(declared, MAX_RESERVE));
    std::size_t have = 0;
    for (;;) {
        std::size_t want = sized ? std::min<uint64_t>(declared - have, READ_STEP) : READ_STEP;
        if (want == 0) break;
        // one byte past the limit tells an entry of unknown size is too large
        if (limit - have < want) want = limit - have + 1;
        bytes.resize(have + want);
        la_ssize_t got = archive_read_data(handle_.get(), bytes.data() + have, want);
        // A warning here leaves the data in doubt: it fails like an error.
        if (got < 0) throw std::runtime_error(errorText(handle_.get()));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have > limit) throw std::runtime_error(overLimit(name, limit));
    }
    bytes.resize(have);
    if (sized && have != static_cast<uint64_t>(declared)) {
        throw std::runtime_error("Archive entry " + name + " ends before its declared size");
    }
    return {std::move(name), std::move(bytes)};
}

bool ArchiveReader::ExtractNext(const std::string& root) {
    if (!handle_) throw std::runtime_error("Archive reader is closed");
    // The root is resolved first, so that the checks of the writer (no ".."
    // and no symbolic link on the way) apply to the entry's part only.
    const std::string base = canonicalDirectory(root) + "/";
    archive* writer = archive_write_disk_new();
    if (!writer) throw std::runtime_error("Unable to create an archive writer");
    ScopeExit releaseWriter([writer] {
        archive_write_finish_entry(writer);
        archive_write_close(writer);
        archive_write_free(writer);
    });
    archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                                               ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(writer);

    archive_entry* entry = nullptr;
    int result = archive_read_next_header(handle_.get(), &entry);
    if (result == ARCHIVE_EOF) return false;
    checkError(result, false);
    checkDecompressors();

    const char* pathname = archive_entry_pathname(entry);
    const std::string name = pathname ? pathname : "";
    if (!isContainedPath(name)) throw std::runtime_error("Refusing to extract archive entry: " + name);
    archive_entry_set_pathname(entry, (base + name).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
        if (!isContainedPath(link)) throw std::runtime_error("Refusing to extract archive entry: " + name);
        archive_entry_set_hardlink(entry, (base + link).c_str());
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));

    if (archive_write_header(writer, entry) < ARCHIVE_WARN) throw std::runtime_error(errorText(writer));
    if (archive_entry_size(entry) > 0 && copy_data(handle_.get(), writer) != ARCHIVE_OK) {
        // The side that failed is the one that holds an error text.
        throw std::runtime_error(archive_error_string(writer) ? errorText(writer) : errorText(handle_.get()));
    }
    return true;
}

int copy_data(archive* reader, archive* writer) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(reader, &block, &size, &offset);
        if (result == ARCHIVE_EOF) return ARCHIVE_OK;
        if (result < ARCHIVE_OK) return result;
        la_ssize_t written = archive_write_data_block(writer, block, size, offset);
        if (written != ARCHIVE_OK) return static_cast<int>(written);
    }
}

}  // namespace moor
