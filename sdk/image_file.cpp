#include "sdk/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/qv_sdk.h"
#include "util/image_header.h"

namespace Qelvaris {

namespace {

// Bytes of an image file as the decoder is to see them.
struct Bytes {
    uint8_t const* data;
    size_t size;
};

// Empty when a decoding of this header stays within the SDK's limits, the decoder holding `heldBytes` of file
// besides; otherwise the reason, named after `source` when it has a name.
std::string problemOf(Util::HeaderRead read, Util::DeclaredSize size, uint64_t heldBytes, std::string const& source) {
    if (size.workingBytes > std::numeric_limits<uint64_t>::max() - heldBytes)
        size.workingBytes = std::numeric_limits<uint64_t>::max();
    else
        size.workingBytes += heldBytes;
    const std::string problem = Util::decodingProblem(read, size, SDK::MAX_DECODED_PIXELS, SDK::DECODE_BUDGET_BYTES);
    return problem.empty() || source.empty() ? problem : source + ": " + problem;
}

// A picture handed over by the decoder, as 8-bit B, G, R pixels held to the SDK's limits like its header.
DecodeResult takeDecoded(cv::Mat& bgr, spdlog::logger& logger, std::string const& source) {
    if (bgr.empty()) return DecodeResult::UNDECODABLE;
    // A decoder may hand over fewer channels than asked for (a grey PFM comes as one).
    if (bgr.channels() == 1) cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
    if (bgr.channels() == 4) cv::cvtColor(bgr, bgr, cv::COLOR_BGRA2BGR);
    // The header and the decoder could still disagree; the picture itself is held to the limits too.
    Util::DeclaredSize decoded;
    decoded.width = uint64_t(bgr.cols);
    decoded.height = uint64_t(bgr.rows);
    const std::string problem = problemOf(Util::HeaderRead::SIZED, decoded, 0, source);
    if (!problem.empty()) {
        bgr.release();
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    return DecodeResult::DECODED;
}

// A copy of a file in memory that nothing can change: a memory file sealed against writing, growing and
// shrinking, mapped for reading (or a buffer where memory files are not to be had). Decoding this copy decodes the
// bytes whose header was read, whatever happens to the file meanwhile (a rename, or a rewrite in place).
class SealedCopy {
  public:
    SealedCopy() = default;
    SealedCopy(SealedCopy const&) = delete;
    SealedCopy& operator=(SealedCopy const&) = delete;
    ~SealedCopy() {
        if (mapped != MAP_FAILED) ::munmap(mapped, length);
        if (fd >= 0) ::close(fd);
    }

    enum class Outcome { COPIED, TOO_LARGE, FAILED };

    // Copies the file open as `source` from its start, at most `limit` bytes.
    Outcome copy(int source, uint64_t limit) {
        // Where memory files cannot be made (some sandboxes), the copy is a buffer of the process's own.
        fd = ::memfd_create("qvsdk-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        std::vector<uint8_t> chunk(1 << 20);
        for (;;) {
            const ssize_t got = ::pread(source, chunk.data(), chunk.size(), static_cast<off_t>(length));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Outcome::FAILED;
            if (got == 0) break;
            if (length + uint64_t(got) > limit) return Outcome::TOO_LARGE;
            if (fd < 0) held.insert(held.end(), chunk.begin(), chunk.begin() + got);
            for (ssize_t written = 0; fd >= 0 && written < got;) {
                const ssize_t n = ::write(fd, chunk.data() + written, size_t(got - written));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return Outcome::FAILED;
                written += n;
            }
            length += size_t(got);
        }
        if (fd < 0) return Outcome::COPIED;
        if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return Outcome::FAILED;
        if (length > 0) {
            mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) return Outcome::FAILED;
        }
        return Outcome::COPIED;
    }

    Bytes bytes() const {
        if (fd < 0) return {held.data(), held.size()};
        return {mapped == MAP_FAILED ? nullptr : static_cast<uint8_t const*>(mapped), length};
    }
    // A name that opens the copy, where the process has its descriptors in /proc; empty elsewhere.
    std::string name() const {
        if (fd < 0) return {};
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        return ::access(self.c_str(), R_OK) == 0 ? self : std::string();
    }

  private:
    int fd = -1;
    void* mapped = MAP_FAILED;
    size_t length = 0;
    std::vector<uint8_t> held;
};

// A file of the process's own (mode 0600 in the temporary folder), removed with this object: where descriptors
// have no names, the bytes of a copy that must be read by name.
class PrivateFile {
  public:
    explicit PrivateFile(Bytes bytes) {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/qvsdk-image-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return;
        bool written = true;
        for (size_t at = 0; written && at < bytes.size;) {
            const ssize_t n = ::write(fd, bytes.data + at, bytes.size - at);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            at += written ? size_t(n) : 0;
        }
        ::close(fd);
        if (written)
            name = pattern;
        else
            ::unlink(pattern.c_str());
    }
    PrivateFile(PrivateFile const&) = delete;
    PrivateFile& operator=(PrivateFile const&) = delete;
    ~PrivateFile() {
        if (!name.empty()) ::unlink(name.c_str());
    }
    std::string name;
};

// Decodes bytes whose header has passed. From memory, which decodes every format to the pixels that reading the
// file by name gives but TIFF: the TIFF library fails to read some tiled files from memory (tiles cut at the
// edges), so a TIFF is read by name, the name of its sealed copy, or where descriptors have no names, of a
// private file that holds the copy.
cv::Mat decodeBytes(Bytes bytes, std::string const& format, std::string const& copyName) {
    if (format == "TIFF") {
        if (!copyName.empty()) return cv::imread(copyName, cv::IMREAD_COLOR);
        const PrivateFile file(bytes);
        if (!file.name.empty()) return cv::imread(file.name, cv::IMREAD_COLOR);
    }
    const cv::Mat encoded(1, static_cast<int>(bytes.size), CV_8U, const_cast<uint8_t*>(bytes.data));
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

}  // namespace

DecodeResult decodeImageFile(std::string const& path, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    // Not blocking on a FIFO, which the file's own overload then refuses as no regular file.
    struct OpenFile {
        int fd;
        ~OpenFile() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return DecodeResult::UNDECODABLE;
    return decodeImageFile(file.fd, bgr, logger, path);
}

DecodeResult decodeImageFile(int fd, cv::Mat& bgr, spdlog::logger& logger, std::string const& name) {
    bgr.release();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return DecodeResult::UNDECODABLE;
    // The header first, read from the file itself: a file refused by it is not copied.
    Util::DeclaredSize size;
    Util::HeaderRead read = Util::readDeclaredSize(fd, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    std::string problem = problemOf(read, size, uint64_t(status.st_size), name);
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    // Then the copy, which the decoding holds besides the picture, and its own header: the file may have changed
    // since.
    SealedCopy copy;
    switch (copy.copy(fd, SDK::DECODE_BUDGET_BYTES)) {
        case SealedCopy::Outcome::COPIED:
            break;
        case SealedCopy::Outcome::TOO_LARGE:
            logger.error("{}: the file holds more than the {} bytes a decoding may take", name,
                         SDK::DECODE_BUDGET_BYTES);
            return DecodeResult::REFUSED;
        case SealedCopy::Outcome::FAILED:
            logger.error("{}: the file could not be copied into memory for decoding: {}", name, std::strerror(errno));
            return DecodeResult::UNDECODABLE;
    }
    const Bytes bytes = copy.bytes();
    read = Util::readDeclaredSize(bytes.data, bytes.size, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    problem = problemOf(read, size, bytes.size, name);
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    bgr = decodeBytes(bytes, size.format, copy.name());
    return takeDecoded(bgr, logger, name);
}

DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    Util::DeclaredSize size;
    const Util::HeaderRead read = Util::readDeclaredSize(bytes, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    const std::string problem = problemOf(read, size, 0, {});
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    return takeDecoded(bgr, logger, {});
}

}  // namespace Qelvaris
