#include "sdk/image_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/impl_environment.h"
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

// Whether a file of `limit` bytes may be written within the process's file-size limit (RLIMIT_FSIZE), which
// counts memory files too: a write beyond it fails, and raises SIGXFSZ, which ends the process by default.
bool withinFileSizeLimit(uint64_t bytes) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || bytes <= uint64_t(limit.rlim_cur);
}

// Writes all of `data` to `fd` with SIGXFSZ blocked in this thread, so that a write beyond the file-size limit
// (lowered meanwhile by another thread) fails with EFBIG instead of ending the process; a SIGXFSZ it raised is
// taken back. False when not all was written.
bool writeAll(int fd, uint8_t const* data, size_t count) {
    sigset_t xfsz, previous, pending;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    if (::pthread_sigmask(SIG_BLOCK, &xfsz, &previous) != 0) return false;
    const bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    bool written = true;
    for (size_t at = 0; written && at < count;) {
        const ssize_t n = ::write(fd, data + at, count - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        at += written ? size_t(n) : 0;
    }
    const int error = errno;
    if (!written && !wasPending && sigismember(&previous, SIGXFSZ) != 1) {
        const struct timespec now {};
        while (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1 &&
               ::sigtimedwait(&xfsz, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// A copy of a file in memory that nothing can change: a memory file sealed against writing, growing and
// shrinking, mapped for reading; where memory files are not to be had (some sandboxes) or the copy would not fit
// in the file-size limit, a buffer of the process's own. Decoding this copy decodes the bytes whose header was
// read, whatever happens to the file meanwhile (a rename, or a rewrite in place).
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

    // Copies the file open as `source` from its start, at most `limit` bytes; `expected`: its size when copying
    // began.
    Outcome copy(int source, uint64_t limit, uint64_t expected) {
        begin(expected);
        std::vector<uint8_t> chunk(1 << 20);
        for (;;) {
            const ssize_t got = ::pread(source, chunk.data(), chunk.size(), static_cast<off_t>(length));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Outcome::FAILED;
            if (got == 0) break;
            if (length + uint64_t(got) > limit) return Outcome::TOO_LARGE;
            if (!append(chunk.data(), size_t(got))) return Outcome::FAILED;
        }
        return seal() ? Outcome::COPIED : Outcome::FAILED;
    }
    // Copies bytes in memory.
    Outcome copy(Bytes bytes) {
        begin(bytes.size);
        return append(bytes.data, bytes.size) && seal() ? Outcome::COPIED : Outcome::FAILED;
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
    void begin(uint64_t expected) {
        if (withinFileSizeLimit(expected)) fd = ::memfd_create("qvsdk-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    // The copy goes on in a buffer: what the memory file holds so far is moved there.
    bool toBuffer() {
        held.resize(length);
        for (size_t at = 0; at < length;) {
            const ssize_t n = ::pread(fd, held.data() + at, length - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += size_t(n);
        }
        ::close(fd);
        fd = -1;
        return true;
    }
    bool append(uint8_t const* data, size_t count) {
        // A file that grew since its size was taken may no longer fit in the file-size limit.
        if (fd >= 0 && !withinFileSizeLimit(length + count) && !toBuffer()) return false;
        if (fd >= 0 && !writeAll(fd, data, count)) {
            if (errno != EFBIG || !toBuffer()) return false;
        }
        if (fd < 0) held.insert(held.end(), data, data + count);
        length += count;
        return true;
    }
    bool seal() {
        if (fd < 0) return true;
        if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return false;
        if (length > 0) {
            mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) return false;
        }
        return true;
    }

    int fd = -1;
    void* mapped = MAP_FAILED;
    size_t length = 0;
    std::vector<uint8_t> held;
};

// A file of the process's own (made anew with mode 0600 in the temporary folder), removed with this object: where
// the copy has no name, the bytes of a copy that must be read by name. Empty `name` where it cannot be made or
// written (within the file-size limit).
class PrivateFile {
  public:
    explicit PrivateFile(Bytes bytes) {
        if (!withinFileSizeLimit(bytes.size)) return;
        std::string pattern = temporaryFolder() + "/qvsdk-image-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return;
        const bool written = writeAll(fd, bytes.data, bytes.size);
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

// Formats that the image library reads from a file by name: their decoders read no memory, and given bytes the
// library would write them to a temporary file of its own (PFM, Sun raster, Radiance HDR); or the TIFF library,
// which fails to read some tiled files from memory (tiles cut at the edges).
bool readByName(Util::DeclaredSize const& size, Bytes bytes) {
    if (size.format == "TIFF" || size.format == "Sun raster" || size.format == "Radiance HDR") return true;
    return size.format == "PNM" && bytes.size >= 2 && bytes.data[0] == 'P' &&
           (bytes.data[1] == 'F' || bytes.data[1] == 'f');
}

// Decodes bytes whose header has passed: from memory, or, for the formats above, by the name of their sealed copy
// `copy` or, where it has none (no /proc, no memory files, or a copy beyond the file-size limit), of a private file
// that holds them. Where neither can be had, a TIFF is decoded from memory and the other formats read by name are
// not decoded: said in a log line.
DecodeResult decodeChecked(Bytes bytes, Util::DeclaredSize const& size, SealedCopy const* copy, cv::Mat& bgr,
                           spdlog::logger& logger, std::string const& source) {
    if (readByName(size, bytes)) {
        // The Radiance decoder leaves its file open when it fails: a file it would fail on is not handed to it.
        if (size.format == "Radiance HDR" &&
            !Util::radiancePixelsReadable(bytes.data, bytes.size, size.width, size.height))
            return DecodeResult::UNDECODABLE;
        const std::string name = copy ? copy->name() : std::string();
        if (!name.empty()) {
            bgr = cv::imread(name, cv::IMREAD_COLOR);
            return takeDecoded(bgr, logger, source);
        }
        const PrivateFile file(bytes);
        if (!file.name.empty()) {
            bgr = cv::imread(file.name, cv::IMREAD_COLOR);
            return takeDecoded(bgr, logger, source);
        }
        if (size.format != "TIFF") {
            logger.error(
                "{}{}a {} image is decoded only from a file that has a name, which could not be made here "
                "(no /proc, and no private file in the temporary folder within the file-size limit): it "
                "is not decoded",
                source, source.empty() ? "" : ": ", size.format == "PNM" ? "PFM" : size.format);
            return DecodeResult::REFUSED;
        }
    }
    const cv::Mat encoded(1, static_cast<int>(bytes.size), CV_8U, const_cast<uint8_t*>(bytes.data));
    bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
    return takeDecoded(bgr, logger, source);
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
    switch (copy.copy(fd, SDK::DECODE_BUDGET_BYTES, uint64_t(status.st_size))) {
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
    return decodeChecked(bytes, size, &copy, bgr, logger, name);
}

DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger) {
    return decodeImageBytes(bytes.data(), bytes.size(), bgr, logger);
}

DecodeResult decodeImageBytes(uint8_t const* data, size_t length, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    Util::DeclaredSize size;
    const Util::HeaderRead read = Util::readDeclaredSize(data, length, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    // A format read by name is decoded from a sealed copy of the bytes, which the decoding holds besides.
    const Bytes given{data, length};
    const bool byName = readByName(size, given);
    const std::string problem = problemOf(read, size, byName ? length : 0, {});
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    if (!byName) return decodeChecked(given, size, nullptr, bgr, logger, {});
    SealedCopy copy;
    if (copy.copy(given) != SealedCopy::Outcome::COPIED) {
        logger.error("The image could not be copied into memory for decoding: {}", std::strerror(errno));
        return DecodeResult::UNDECODABLE;
    }
    return decodeChecked(copy.bytes(), size, &copy, bgr, logger, {});
}

}  // namespace Qelvaris
