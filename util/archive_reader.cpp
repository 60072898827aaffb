#include "util/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

}  // namespace

void ArchiveReader::Release::operator()(archive* handle) const {
    archive_read_close(handle);
    archive_read_free(handle);
}

ArchiveReader::ArchiveReader(const std::string& path) : handle_(archive_read_new()), path_(path) {
    struct stat info;
    if (stat(path_.c_str(), &info) != 0) {
        throw std::runtime_error(errno == ENOENT ? "Archive file not found." : "Archive file is not valid.");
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

    const char* pathname = archive_entry_pathname(entry);
    std::string name = pathname ? pathname : "";
    const bool sized = archive_entry_size_is_set(entry);
    const int64_t declared = sized ? std::max<int64_t>(archive_entry_size(entry), 0) : 0;
    if (sized && declared == 0) return {std::move(name), {}};
    if (!wanted(name)) {
        checkError(archive_read_data_skip(handle_.get()), false);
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
