#include "sdk/image_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <streambuf>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/impl_environment.h"
#include "sdk/jpeg_decoding.h"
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

// `text` as a log line about the file named `source` (none for bytes in memory).
std::string aboutFile(std::string const& source, std::string const& text) {
    return source.empty() ? text : source + ": " + text;
}

// Whether an error number says that the process or the system has no file descriptor left.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The log line for a file that needs a file descriptor when none is free, naming the error as the system does.
std::string noDescriptorFree(std::string const& source, int error) {
    return aboutFile(source, std::string("The image is not decoded: no file descriptor is free for it (") +
                                 (error == EMFILE ? "EMFILE" : "ENFILE") + ": " + std::strerror(error) + ")");
}

// A file of a format whose decoder took it but failed on it: said in a log line.
DecodeResult failedDecoding(spdlog::logger& logger, std::string const& source, std::string const& format) {
    logger.error("{}", aboutFile(source, "The " + format +
                                             " image could not be decoded: its data is damaged or cut short, or of a "
                                             "kind its decoder does not read"));
    return DecodeResult::REFUSED;
}

// A picture handed over by the decoder of `format`, as 8-bit B, G, R pixels held to the SDK's limits like its
// header; none: the decoder failed.
DecodeResult takeDecoded(cv::Mat& bgr, spdlog::logger& logger, std::string const& source, std::string const& format) {
    if (bgr.empty()) return failedDecoding(logger, source, format);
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
    // The memory file's descriptor, -1 for a copy in a buffer.
    int descriptor() const { return fd; }
    // Whether another file could be opened now besides the memory file (which a decoder reading the copy by its
    // name opens once more); false with errno set where none can.
    bool descriptorFree() const {
        const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (spare < 0) return false;
        ::close(spare);
        return true;
    }
    // Moves the copy into a buffer of the process's own and closes the memory file, giving its descriptor back.
    Bytes release() {
        if (fd >= 0) {
            held.assign(bytes().data, bytes().data + length);
            if (mapped != MAP_FAILED) ::munmap(mapped, length);
            mapped = MAP_FAILED;
            ::close(fd);
            fd = -1;
        }
        return bytes();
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
// written (within the file-size limit), `error` then telling why.
class PrivateFile {
  public:
    explicit PrivateFile(Bytes bytes) {
        if (!withinFileSizeLimit(bytes.size)) {
            error = EFBIG;
            return;
        }
        std::string pattern = temporaryFolder() + "/qvsdk-image-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return;
        }
        const bool written = writeAll(fd, bytes.data, bytes.size) && ::fstat(fd, &identity) == 0;
        error = errno;
        ::close(fd);
        if (written)
            name = std::move(pattern);  // cannot throw: the file is removed by the destructor from here on
        else
            ::unlink(pattern.c_str());
    }
    PrivateFile(PrivateFile const&) = delete;
    PrivateFile& operator=(PrivateFile const&) = delete;
    ~PrivateFile() {
        if (!name.empty()) ::unlink(name.c_str());
    }
    std::string name;
    int error = 0;
    struct stat identity {};
};

// Descriptors that a decoder reading a file by name may leave open when it fails (the Radiance decoder does, on
// an error or when memory runs out): closed, on failure, before the file is removed. They are those that refer to
// the file of `identity`, but `keep`; the file still exists then, so no other file can have its identity.
class LeftDescriptors {
  public:
    LeftDescriptors(struct stat const& identity, int keep) : identity(identity), keep(keep) {}
    LeftDescriptors(LeftDescriptors const&) = delete;
    LeftDescriptors& operator=(LeftDescriptors const&) = delete;
    ~LeftDescriptors() {
        if (!decoded) closeAll();
    }
    // The decoder handed over a picture: it closed what it opened.
    void succeeded() { decoded = true; }

  private:
    bool refersToTheFile(int fd) const {
        struct stat status {};
        return fd != keep && ::fstat(fd, &status) == 0 && status.st_dev == identity.st_dev &&
               status.st_ino == identity.st_ino;
    }
    // Through the list in /proc where there is one; otherwise every descriptor number below the limit, asked in
    // batches whether it is open.
    void closeAll() const {
        if (DIR* folder = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(folder);
            while (dirent* entry = ::readdir(folder)) {
                const int fd = std::atoi(entry->d_name);
                if (entry->d_name[0] != '.' && fd != own && refersToTheFile(fd)) ::close(fd);
            }
            ::closedir(folder);
            return;
        }
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        const uint64_t count = std::min<uint64_t>(limit.rlim_cur, uint64_t{1} << 20);
        std::array<pollfd, 256> batch{};
        for (uint64_t first = 0; first < count; first += batch.size()) {
            const size_t n = size_t(std::min<uint64_t>(batch.size(), count - first));
            for (size_t i = 0; i < n; i++) batch[i] = {int(first + i), 0, 0};
            int ready = 0;
            do {
                ready = ::poll(batch.data(), n, 0);
            } while (ready < 0 && errno == EINTR);
            if (ready < 0) continue;
            for (size_t i = 0; i < n; i++)
                if ((batch[i].revents & POLLNVAL) == 0 && refersToTheFile(batch[i].fd)) ::close(batch[i].fd);
        }
    }

    struct stat identity;
    int keep;
    bool decoded = false;
};

// Whether `bytes` of address space can be had now (within RLIMIT_AS): reserved without being touched, and given
// back at once.
bool addressSpaceFree(uint64_t bytes) {
    if (bytes > uint64_t(std::numeric_limits<size_t>::max())) return false;
    void* reserved = ::mmap(nullptr, size_t(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return false;
    ::munmap(reserved, size_t(bytes));
    return true;
}

// The image library writes the reason a decoder failed on a file read by name to the standard error stream, naming
// the file by the name it was read by: the copy's, not the caller's. The stream is given, once, as the library is
// loaded (before any of its calls can run on other threads), a buffer that passes everything on to the one it had,
// but for what a thread writes while it reads a file by name: that is kept for the thread, to be logged naming the
// caller's file. (The buffer holds no state of its own; a program that sets the stream's buffer later simply sees
// the library's lines again.)
class LibraryMessages : public std::streambuf {
  public:
    // Keeps what this thread writes to the standard error stream until the object goes.
    class Kept {
      public:
        Kept() {
            install();
            kept = &text;
        }
        Kept(Kept const&) = delete;
        Kept& operator=(Kept const&) = delete;
        ~Kept() { kept = nullptr; }
        std::string text;
    };

    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            // Never destroyed: the stream may be written to (and is flushed) until the very end of the process.
            static auto* messages = new LibraryMessages(std::cerr.rdbuf());
            if (messages->target) std::cerr.rdbuf(messages);
        });
    }

  private:
    explicit LibraryMessages(std::streambuf* target) : target(target) {}
    int overflow(int c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (kept) {
            kept->push_back(traits_type::to_char_type(c));
            return c;
        }
        return target->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (kept) {
            kept->append(data, size_t(count));
            return count;
        }
        return target->sputn(data, count);
    }
    int sync() override { return kept ? 0 : target->pubsync(); }

    std::streambuf* target;
    static thread_local std::string* kept;
};
thread_local std::string* LibraryMessages::kept = nullptr;
[[maybe_unused]] const bool libraryMessagesInstalled = (LibraryMessages::install(), true);

// Decodes the file named `name` (the copy of the caller's file), which is `identity`: by the image library's
// decoder that reads files by name, with nothing left open when it fails. What the library says on failing is
// logged, the copy's name replaced by the caller's (or left out for bytes in memory).
DecodeResult decodeByName(std::string const& name, struct stat const& identity, int keep, int flags, cv::Mat& bgr,
                          spdlog::logger& logger, std::string const& source, std::string const& format) {
    LeftDescriptors left(identity, keep);
    std::string said;
    {
        LibraryMessages::Kept messages;
        bgr = cv::imread(name, flags);
        said.swap(messages.text);
    }
    if (!bgr.empty()) left.succeeded();
    for (size_t at; (at = said.find(name)) != std::string::npos;)
        said.replace(at, name.size(), source.empty() ? "the image's bytes" : source);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (!said.empty()) logger.debug("{}", aboutFile(source, "The image library says: " + said));
    return takeDecoded(bgr, logger, source, format);
}

// Formats that the image library reads from a file by name: their decoders read no memory, and given bytes the
// library would write them to a temporary file of its own (PFM, Sun raster, Radiance HDR); or the TIFF library,
// which fails to read some tiled files from memory (tiles cut at the edges).
bool readByName(Util::DeclaredSize const& size, Bytes bytes) {
    if (size.format == "TIFF" || size.format == "Sun raster" || size.format == "Radiance HDR") return true;
    return size.format == "PNM" && bytes.size >= 2 && bytes.data[0] == 'P' &&
           (bytes.data[1] == 'F' || bytes.data[1] == 'f');
}

// The name a format goes by in log lines (PFM within the PNM family, whose decoder reads it by name).
std::string formatName(Util::DeclaredSize const& size, Bytes bytes) {
    const bool pfm = size.format == "PNM" && bytes.size >= 2 && (bytes.data[1] == 'F' || bytes.data[1] == 'f');
    return pfm ? "PFM" : size.format;
}

// The size the JPEG decoder found in the frame it read against `size`, the size whose header passed: empty when
// they agree (the decoder holding no more than the header showed), else the log line of a refusal. They differ only
// where the bytes changed while they were read (a buffer written into during the call).
std::string frameProblem(JpegFrame const& frame, Util::DeclaredSize const& size, std::string const& source) {
    if (frame.width == size.width && frame.height == size.height && frame.workingBytes <= size.workingBytes) return {};
    return aboutFile(source, "The JPEG image changed while it was decoded: its header gave " +
                                 std::to_string(size.width) + " x " + std::to_string(size.height) +
                                 " pixels, the decoder then read " + std::to_string(frame.width) + " x " +
                                 std::to_string(frame.height) + " (" + std::to_string(frame.workingBytes) +
                                 " bytes of coefficients besides): it is not decoded");
}

// Decodes bytes whose header has passed: a JPEG through the JPEG library, which tells a file cut short, and is
// held to the size that passed; the other formats from memory, or, for the formats above, by the name of their
// sealed copy `copy` or, where it has none (no /proc, no memory files, or a copy beyond the file-size limit) or no
// descriptor is free to open it by, of a private file that holds them (the copy's own descriptor given up for it
// when none is free). Where neither can be had, a TIFF is decoded from memory and the other formats read by name
// are not decoded: said in a log line, naming a shortage of descriptors where that was the cause.
DecodeResult decodeChecked(Bytes bytes, Util::DeclaredSize const& size, SealedCopy* copy, cv::Mat& bgr,
                           spdlog::logger& logger, std::string const& source) {
    const std::string format = formatName(size, bytes);
    if (size.format == "JPEG") {
        std::string refusal;
        const JpegFrameCheck check = [&](JpegFrame const& frame) { return frameProblem(frame, size, source); };
        switch (decodeJpeg(bytes.data, bytes.size, bgr, check, &refusal)) {
            case JpegDecoding::DECODED:
                return takeDecoded(bgr, logger, source, format);
            case JpegDecoding::CUT_SHORT:
                logger.error("{}", aboutFile(source,
                                             "The JPEG image is cut short: its data ends before its picture "
                                             "does, and it is not decoded"));
                return DecodeResult::REFUSED;
            case JpegDecoding::REFUSED:
                logger.error("{}", refusal);
                return DecodeResult::REFUSED;
            case JpegDecoding::FAILED:
                break;
        }
        return failedDecoding(logger, source, format);
    }
    // A bare JPEG 2000 code stream is taken for RGB by the decoder, which then refuses one of one or two
    // components: those are grey (with alpha), and read as grey.
    const bool grey = size.codestreamComponents == 1 || size.codestreamComponents == 2;
    const int flags = grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
    if (readByName(size, bytes)) {
        // The Radiance decoder leaves its file open when it fails: a file it would fail on is not handed to it.
        if (size.format == "Radiance HDR" &&
            !Util::radiancePixelsReadable(bytes.data, bytes.size, size.width, size.height))
            return failedDecoding(logger, source, format);
        // Nor one whose pictures (its floating-point one and the 8-bit one made of it) do not fit in the address
        // space left: it would run out of memory. (Where memory runs out all the same, its descriptor is closed
        // below.)
        constexpr uint64_t RADIANCE_BYTES = 15, SLACK = 1 << 20;
        const uint64_t needed = size.width * size.height * RADIANCE_BYTES + SLACK;  // sides within 65535
        if (size.format == "Radiance HDR" && !addressSpaceFree(needed)) {
            logger.error("{}",
                         aboutFile(source, "The Radiance HDR image is not decoded: the " + std::to_string(needed) +
                                               " bytes its decoding takes cannot be had (out of memory)"));
            return DecodeResult::REFUSED;
        }
        int shortage = 0;  // the error of a descriptor that could not be had
        const std::string name = copy ? copy->name() : std::string();
        if (!name.empty()) {
            struct stat identity {};
            if (copy->descriptorFree() && ::fstat(copy->descriptor(), &identity) == 0)
                return decodeByName(name, identity, copy->descriptor(), flags, bgr, logger, source, format);
            shortage = errno;
            if (outOfDescriptors(shortage)) bytes = copy->release();
        }
        std::optional<PrivateFile> file(std::in_place, bytes);
        if (file->name.empty() && outOfDescriptors(file->error) && copy && copy->descriptor() >= 0) {
            bytes = copy->release();
            file.emplace(bytes);
        }
        if (!file->name.empty())
            return decodeByName(file->name, file->identity, -1, flags, bgr, logger, source, format);
        if (outOfDescriptors(file->error)) shortage = file->error;
        if (size.format != "TIFF") {
            if (outOfDescriptors(shortage)) {
                logger.error("{}", noDescriptorFree(source, shortage));
                return DecodeResult::REFUSED;
            }
            logger.error(
                "{}a {} image is decoded only from a file that has a name, which could not be made here "
                "(no /proc, and no private file in the temporary folder within the file-size limit): it "
                "is not decoded",
                source.empty() ? "" : source + ": ", format);
            return DecodeResult::REFUSED;
        }
    }
    const cv::Mat encoded(1, static_cast<int>(bytes.size), CV_8U, const_cast<uint8_t*>(bytes.data));
    bgr = cv::imdecode(encoded, flags);
    return takeDecoded(bgr, logger, source, format);
}

// The descriptor of a file opened by its path: closed with this object, or once the copy holds the file's bytes.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(OpenFile const&) = delete;
    OpenFile& operator=(OpenFile const&) = delete;
    ~OpenFile() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

// The file open as `fd`, named `name` in log lines; `owned`: the caller's descriptor of it, closed once it is
// copied, so that a decoding by path needs no more descriptors than one of the file's bytes.
DecodeResult decodeOpenFile(int fd, OpenFile* owned, cv::Mat& bgr, spdlog::logger& logger, std::string const& name) {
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
            return DecodeResult::REFUSED;
    }
    if (owned) owned->close();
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

}  // namespace

void (*afterBytesChecked)(uint8_t const* data, size_t length) = nullptr;

DecodeResult decodeImageFile(std::string const& path, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    // Not blocking on a FIFO, which is then refused as no regular file.
    OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        const int error = errno;
        if (!outOfDescriptors(error)) return DecodeResult::UNDECODABLE;
        logger.error("{}", noDescriptorFree(path, error));
        return DecodeResult::REFUSED;
    }
    return decodeOpenFile(file.fd, &file, bgr, logger, path);
}

DecodeResult decodeImageFile(int fd, cv::Mat& bgr, spdlog::logger& logger, std::string const& name) {
    return decodeOpenFile(fd, nullptr, bgr, logger, name);
}

DecodeResult decodeImageBytes(std::vector<uint8_t> const& bytes, cv::Mat& bgr, spdlog::logger& logger) {
    return decodeImageBytes(bytes.data(), bytes.size(), bgr, logger);
}

DecodeResult decodeImageBytes(uint8_t const* data, size_t length, cv::Mat& bgr, spdlog::logger& logger) {
    bgr.release();
    Util::DeclaredSize size;
    Util::HeaderRead read = Util::readDeclaredSize(data, length, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    // A JPEG is decoded where it lies: the JPEG decoder is held to the size that passed here. Every other decoder
    // reads the header again itself, so it is handed a copy of the bytes, which the decoding holds besides: a
    // sealed memory file for the formats read by name, a buffer for the others. The copy's own header is read
    // again, so that the bytes whose header passed are the bytes decoded, even where the caller's change meanwhile.
    const Bytes given{data, length};
    const bool inPlace = size.format == "JPEG";
    std::string problem = problemOf(read, size, inPlace ? 0 : length, {});
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    if (afterBytesChecked) afterBytesChecked(data, length);
    if (inPlace) return decodeChecked(given, size, nullptr, bgr, logger, {});
    SealedCopy sealed;
    std::vector<uint8_t> held;
    Bytes bytes{};
    if (readByName(size, given)) {
        if (sealed.copy(given) != SealedCopy::Outcome::COPIED) {
            logger.error("The image could not be copied into memory for decoding: {}", std::strerror(errno));
            return DecodeResult::REFUSED;
        }
        bytes = sealed.bytes();
    } else {
        held.assign(data, data + length);
        bytes = {held.data(), held.size()};
    }
    read = Util::readDeclaredSize(bytes.data, bytes.size, size);
    if (read == Util::HeaderRead::NOT_AN_IMAGE) return DecodeResult::UNDECODABLE;
    problem = problemOf(read, size, bytes.size, {});
    if (!problem.empty()) {
        logger.error("{}", problem);
        return DecodeResult::REFUSED;
    }
    return decodeChecked(bytes, size, &sealed, bgr, logger, {});
}

}  // namespace Qelvaris
