// Image files as decodeImageFile and decodeImageBytes decode them: files cut short, pixels as the image library
// gives them, boxes the JPEG 2000 decoder applies wherever they stand, and what a failing decoding leaves behind
// when memory or file descriptors run out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <jpeglib.h>
}

#include "sdk/image_file.h"
#include "sdk/jpeg_decoding.h"
#include "tests/common/log_capture.h"
#include "tests/common/paths.h"
#include "tests/common/sanitizer.h"

using namespace Qelvaris;

namespace {

std::vector<uint8_t> readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> encoded(cv::Mat const& picture, std::string const& extension,
                             std::vector<int> const& params = {}) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(cv::imencode(extension, picture, out, params)) << extension;
    return out;
}

std::vector<uint8_t> head(std::vector<uint8_t> const& bytes, size_t count) {
    return {bytes.begin(), bytes.begin() + std::min(count, bytes.size())};
}

// The photograph most tests start from, at half size, and the same in grey.
cv::Mat photograph() {
    static const cv::Mat half = [] {
        cv::Mat read = cv::imread(qvtest::dataPath("identity_pairs/person_1_1.jpg"), cv::IMREAD_COLOR), out;
        cv::resize(read, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        return out;
    }();
    return half;
}

// The code stream inside a JP2 file: the contents of its "jp2c" box.
std::vector<uint8_t> codestreamOf(std::vector<uint8_t> const& jp2) {
    for (size_t at = 12; at + 8 <= jp2.size();) {
        const size_t length =
            size_t(jp2[at]) << 24 | size_t(jp2[at + 1]) << 16 | size_t(jp2[at + 2]) << 8 | jp2[at + 3];
        if (std::memcmp(&jp2[at + 4], "jp2c", 4) == 0)
            return {jp2.begin() + long(at + 8), length ? jp2.begin() + long(at + length) : jp2.end()};
        if (length < 8) break;
        at += length;
    }
    ADD_FAILURE() << "no code stream";
    return {};
}

std::vector<uint8_t> box(const char* kind, std::vector<uint8_t> const& body) {
    const size_t length = body.size() + 8;
    std::vector<uint8_t> out(length);
    for (int i = 0; i < 4; i++) out[size_t(i)] = uint8_t(length >> (24 - 8 * i)), out[size_t(4 + i)] = uint8_t(kind[i]);
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

// A JP2 file with `boxes` put at the top level just before its code stream box.
std::vector<uint8_t> beforeCodestream(std::vector<uint8_t> const& jp2, std::vector<uint8_t> const& boxes) {
    for (size_t at = 12; at + 8 <= jp2.size();) {
        const size_t length =
            size_t(jp2[at]) << 24 | size_t(jp2[at + 1]) << 16 | size_t(jp2[at + 2]) << 8 | jp2[at + 3];
        if (std::memcmp(&jp2[at + 4], "jp2c", 4) == 0) {
            std::vector<uint8_t> out(jp2.begin(), jp2.begin() + long(at));
            out.insert(out.end(), boxes.begin(), boxes.end());
            out.insert(out.end(), jp2.begin() + long(at), jp2.end());
            return out;
        }
        if (length < 8) break;
        at += length;
    }
    ADD_FAILURE() << "no code stream";
    return {};
}

// A palette of 256 entries of `columns` 8-bit columns (entry e of column c > 0: (e * (c + 1)) mod 256), and the
// component mapping that sends component 0 through each column; column 0 inverts it.
std::vector<uint8_t> paletteBoxes(int columns) {
    std::vector<uint8_t> pclr = {1, 0, uint8_t(columns)}, cmap;
    pclr.insert(pclr.end(), size_t(columns), 7);
    for (int e = 0; e < 256; e++)
        for (int c = 0; c < columns; c++) pclr.push_back(uint8_t(c == 0 ? 255 - e : e * (c + 1)));
    for (int c = 0; c < columns; c++) cmap.insert(cmap.end(), {0, 0, 1, uint8_t(c)});
    std::vector<uint8_t> out = box("pclr", pclr), mapping = box("cmap", cmap);
    out.insert(out.end(), mapping.begin(), mapping.end());
    return out;
}

// The JPEG library's output for a picture of `components` samples a pixel in `space`: `setup` chooses the coding
// after the defaults, `fill` writes row `y`'s samples.
template <typename Setup, typename Fill>
std::vector<uint8_t> writtenJpeg(int width, int height, int components, J_COLOR_SPACE space, Setup setup, Fill fill) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    setup(info);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(width) * size_t(components));
    while (info.next_scanline < info.image_height) {
        fill(int(info.next_scanline), row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

// A JPEG of C, M, Y, K samples (written by the JPEG library as YCCK), the inverse of the photograph's colours
// with a ramp in K.
std::vector<uint8_t> cmykJpeg(cv::Mat const& bgr) {
    return writtenJpeg(
        bgr.cols, bgr.rows, 4, JCS_CMYK, [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 90, TRUE); },
        [&](int y, uint8_t* row) {
            const auto* p = bgr.ptr<cv::Vec3b>(y);
            for (int x = 0; x < bgr.cols; x++)
                row[4 * x] = 255 - p[x][2], row[4 * x + 1] = 255 - p[x][1], row[4 * x + 2] = 255 - p[x][0],
                        row[4 * x + 3] = uint8_t(x * 3);
        });
}

// How a JPEG is coded: the forms encoders write, each cut short in its own way.
enum class Coding { BASELINE, PROGRESSIVE, NON_INTERLEAVED, ARITHMETIC, ARITHMETIC_PROGRESSIVE, ARITHMETIC_RESTARTS };

// The picture as a JPEG of that coding, written by the JPEG library: a non-interleaved one has a scan per component,
// an arithmetic one with restarts a restart marker after every row of blocks.
std::vector<uint8_t> codedJpeg(cv::Mat const& bgr, Coding coding) {
    const auto setup = [coding](jpeg_compress_struct& info) {
        info.arith_code = coding == Coding::ARITHMETIC || coding == Coding::ARITHMETIC_PROGRESSIVE ||
                          coding == Coding::ARITHMETIC_RESTARTS;
        if (coding == Coding::PROGRESSIVE || coding == Coding::ARITHMETIC_PROGRESSIVE) jpeg_simple_progression(&info);
        if (coding == Coding::ARITHMETIC_RESTARTS) info.restart_in_rows = 1;
        static const jpeg_scan_info perComponent[3] = {
            {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
        if (coding == Coding::NON_INTERLEAVED) info.scan_info = perComponent, info.num_scans = 3;
    };
    return writtenJpeg(bgr.cols, bgr.rows, 3, JCS_EXT_BGR, setup,
                       [&](int y, uint8_t* row) { std::memcpy(row, bgr.ptr<uint8_t>(y), size_t(bgr.cols) * 3); });
}

// A JPEG with an EXIF block (little or big endian) whose orientation tag holds `orientation`, right after SOI.
std::vector<uint8_t> withOrientation(std::vector<uint8_t> const& jpeg, int orientation, bool bigEndian) {
    const auto u16 = [&](std::vector<uint8_t>& out, int v) {
        out.insert(out.end(), bigEndian ? std::initializer_list<uint8_t>{uint8_t(v >> 8), uint8_t(v)}
                                        : std::initializer_list<uint8_t>{uint8_t(v), uint8_t(v >> 8)});
    };
    std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), bigEndian ? std::initializer_list<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                      : std::initializer_list<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0});
    u16(exif, 1);                     // one entry
    u16(exif, 0x0112), u16(exif, 3);  // orientation, SHORT
    exif.insert(exif.end(),
                bigEndian ? std::initializer_list<uint8_t>{0, 0, 0, 1} : std::initializer_list<uint8_t>{1, 0, 0, 0});
    u16(exif, orientation), u16(exif, 0);
    exif.insert(exif.end(), {0, 0, 0, 0});  // no next directory
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    const size_t length = exif.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), exif.begin(), exif.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// An uncompressed 8-bit RGB TIFF in one strip, its directory before the pixels (so that a file cut in its pixels
// keeps it).
std::vector<uint8_t> stripTiff(cv::Mat const& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const uint32_t entries = 9, directory = 8, bits = directory + 2 + 12 * entries + 4, pixels = bits + 6;
    const uint32_t size = uint32_t(rgb.total() * 3);
    std::vector<uint8_t> out = {'I', 'I', 42, 0, uint8_t(directory), 0, 0, 0, uint8_t(entries), 0};
    const auto u32 = [&](uint32_t v) {
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    const std::pair<uint16_t, std::pair<uint16_t, std::pair<uint32_t, uint32_t>>> fields[] = {
        {256, {4, {1, uint32_t(rgb.cols)}}},
        {257, {4, {1, uint32_t(rgb.rows)}}},
        {258, {3, {3, bits}}},
        {259, {3, {1, 1}}},
        {262, {3, {1, 2}}},
        {273, {4, {1, pixels}}},
        {277, {3, {1, 3}}},
        {278, {4, {1, uint32_t(rgb.rows)}}},
        {279, {4, {1, size}}}};
    for (auto const& [tag, rest] : fields) {
        out.insert(out.end(), {uint8_t(tag), uint8_t(tag >> 8), uint8_t(rest.first), 0});
        u32(rest.second.first);
        u32(rest.second.second);
    }
    u32(0);
    out.insert(out.end(), {8, 0, 8, 0, 8, 0});
    out.insert(out.end(), rgb.data, rgb.data + size);
    return out;
}

struct Decoded {
    DecodeResult result;
    cv::Mat bgr;
    std::string log;
};

Decoded byPath(std::string const& path) {
    qvtest::CapturingLogger log;
    Decoded out;
    out.result = decodeImageFile(path, out.bgr, *log.logger);
    out.log = log.lines();
    return out;
}

Decoded byBuffer(std::vector<uint8_t> const& bytes) {
    qvtest::CapturingLogger log;
    Decoded out;
    out.result = decodeImageBytes(bytes, out.bgr, *log.logger);
    out.log = log.lines();
    return out;
}

bool samePixels(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// Descriptors the process has open, as /proc lists them.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) count++;
    return count;
}

// Runs `body` in a child process and returns what it wrote into a page shared with this one (the child may be
// short of descriptors or memory: nothing it reports needs either).
std::string inChild(std::function<std::string()> const& body) {
    constexpr size_t PAGE = 1 << 16;
    auto* shared = static_cast<char*>(::mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return "no shared page";
    shared[0] = '\0';
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string report = body();
        std::memcpy(shared, report.c_str(), std::min(report.size() + 1, PAGE - 1));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string report = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? shared : "the child failed";
    ::munmap(shared, PAGE);
    return report;
}

#if defined(QV_UNDER_ASAN) || defined(QV_UNDER_TSAN)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

}  // namespace

// A file cut short is refused, by path and by buffer alike, with a log line: a JPEG cut anywhere in its picture
// data (whose decoder would make up the rows it lacks), and the formats whose decoders fail on a cut file. A JPEG
// whose picture data is whole but lacks its closing marker decodes, to the whole file's pixels.
TEST(ImageFileDecodingTest, FilesCutShortAreRefused) {
    qvtest::TempDir folder;
    const std::vector<uint8_t> photo = readFile(qvtest::dataPath("identity_pairs/person_1_1.jpg"));
    const cv::Mat half = photograph();
    const std::vector<uint8_t> progressive = encoded(half, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::vector<uint8_t> restarts = encoded(half, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 4});
    const auto part = [](std::vector<uint8_t> const& bytes, double share) {
        return head(bytes, size_t(bytes.size() * share));
    };
    const struct {
        std::string name;
        std::vector<uint8_t> bytes;
        const char* said;
    } cut[] = {
        {"JPEG at 15%", part(photo, 0.15), "The JPEG image is cut short"},
        {"JPEG at 20%", part(photo, 0.20), "The JPEG image is cut short"},
        {"JPEG at 25%", part(photo, 0.25), "The JPEG image is cut short"},
        {"JPEG at 30%", part(photo, 0.30), "The JPEG image is cut short"},
        {"JPEG less its last byte of picture data", head(photo, photo.size() - 3), "The JPEG image is cut short"},
        {"progressive JPEG at 50%", part(progressive, 0.5), "The JPEG image is cut short"},
        {"JPEG with restart markers at 60%", part(restarts, 0.6), "The JPEG image is cut short"},
        {"CMYK JPEG at 70%", part(cmykJpeg(half), 0.7), "The JPEG image is cut short"},
        {"PNG at 70%", part(encoded(half, ".png"), 0.7), "The PNG image could not be decoded"},
        {"WebP at 70%", part(encoded(half, ".webp"), 0.7), "The WebP image could not be decoded"},
        {"TIFF at 70%", part(stripTiff(half), 0.7), "The TIFF image could not be decoded"},
        {"BMP at 70%", part(encoded(half, ".bmp"), 0.7), "The BMP image could not be decoded"},
        {"JPEG 2000 at 70%", part(encoded(half, ".jp2"), 0.7), "The JPEG 2000 image could not be decoded"},
        {"PPM at 70%", part(encoded(half, ".ppm"), 0.7), "The PNM image could not be decoded"},
        {"Sun raster at 70%", part(encoded(half, ".ras"), 0.7), "The Sun raster image could not be decoded"},
        {"Radiance HDR at 70%", part(encoded(half, ".hdr"), 0.7), "The Radiance HDR image could not be decoded"},
    };
    const std::string path = folder.file("cut");
    // What the image library writes to the standard error stream meanwhile: it must not name the copy a file is
    // read by (a name in /proc/self/fd) instead of the caller's file.
    std::fflush(stderr);
    const int savedError = ::dup(2);
    const std::string errorPath = folder.file("stderr");
    const int errorFile = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(savedError >= 0 && errorFile >= 0 && ::dup2(errorFile, 2) == 2);
    ::close(errorFile);
    std::string tiffLog;
    for (auto const& c : cut) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        const Decoded fromPath = byPath(path), fromBuffer = byBuffer(c.bytes);
        EXPECT_EQ(fromPath.result, DecodeResult::REFUSED);
        EXPECT_EQ(fromBuffer.result, DecodeResult::REFUSED);
        EXPECT_TRUE(fromPath.bgr.empty() && fromBuffer.bgr.empty());
        EXPECT_NE(fromPath.log.find(path + ": " + c.said), std::string::npos) << fromPath.log;
        EXPECT_NE(fromBuffer.log.find(c.said), std::string::npos) << fromBuffer.log;
        if (c.name == "TIFF at 70%") tiffLog = fromPath.log;
    }
    std::fflush(stderr);
    std::cerr.flush();
    ::dup2(savedError, 2);
    ::close(savedError);
    const std::vector<uint8_t> written = readFile(errorPath);
    EXPECT_EQ(std::string(written.begin(), written.end()).find("/proc/self/fd"), std::string::npos);
    // The library's reason is logged instead, naming the caller's file.
    EXPECT_NE(tiffLog.find(path + ": The image library says: "), std::string::npos) << tiffLog;
    EXPECT_NE(tiffLog.find("imread_('" + path + "')"), std::string::npos) << tiffLog;
    // Whole picture data without the end-of-image marker, or with half of it.
    const struct {
        std::string name;
        std::vector<uint8_t> whole;
    } unclosed[] = {{"JPEG", photo}, {"progressive JPEG", progressive}, {"JPEG with restart markers", restarts}};
    for (auto const& c : unclosed) {
        for (size_t missing : {1, 2}) {
            SCOPED_TRACE(c.name + " less " + std::to_string(missing) + " bytes of its end marker");
            const std::vector<uint8_t> bytes = head(c.whole, c.whole.size() - missing);
            writeFile(path, bytes);
            const Decoded fromPath = byPath(path), fromBuffer = byBuffer(bytes);
            EXPECT_EQ(fromPath.result, DecodeResult::DECODED) << fromPath.log;
            EXPECT_EQ(fromBuffer.result, DecodeResult::DECODED) << fromBuffer.log;
            const cv::Mat whole = cv::imdecode(c.whole, cv::IMREAD_COLOR);
            EXPECT_TRUE(samePixels(fromPath.bgr, whole) && samePixels(fromBuffer.bgr, whole));
        }
    }
}

// A JPEG whose picture data is incomplete is refused in every coding, cut anywhere, whether the data just ends or a
// marker follows it (the end-of-image marker put back after a cut, where a decoder would otherwise make up the rows
// it lacks); whole files, and Huffman-coded ones lacking only their end marker, decode to the image library's pixels.
// The arithmetic decoder fills in zeros up to the marker that closes its data, silently, and a whole file meets that
// marker early where its last rows are flat (the coder leaves out the zeros they end in): a cut closed by a marker is
// told there only by the scans, components or restart markers that are missing, and one that just ends by the
// data running out before the marker.
TEST(ImageFileDecodingTest, JpegCutShortInEveryCoding) {
    const cv::Mat half = photograph();
    cv::Mat grey;
    cv::cvtColor(half, grey, cv::COLOR_BGR2GRAY);
    const struct {
        const char* name;
        std::vector<uint8_t> whole;
        bool arithmetic;
        bool markerTells;  // a cut closed by a marker is told at every cut point below
    } codings[] = {
        {"baseline", codedJpeg(half, Coding::BASELINE), false, true},
        {"progressive", codedJpeg(half, Coding::PROGRESSIVE), false, true},
        {"non-interleaved", codedJpeg(half, Coding::NON_INTERLEAVED), false, true},
        {"restart markers", encoded(half, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 4}), false, true},
        {"grey", encoded(grey, ".jpg"), false, true},
        {"C, M, Y, K", cmykJpeg(half), false, true},
        {"arithmetic", codedJpeg(half, Coding::ARITHMETIC), true, false},
        {"arithmetic progressive", codedJpeg(half, Coding::ARITHMETIC_PROGRESSIVE), true, false},
        {"arithmetic with restart markers", codedJpeg(half, Coding::ARITHMETIC_RESTARTS), true, true},
    };
    for (auto const& c : codings) {
        std::vector<uint8_t> const& whole = c.whole;
        const cv::Mat expected = cv::imdecode(whole, cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty()) << c.name;
        for (double share : {0.2, 0.5, 0.8, 0.95}) {
            std::vector<uint8_t> cut = head(whole, size_t(double(whole.size()) * share));
            for (bool marker : {false, true}) {
                if (marker && !c.markerTells) continue;
                if (marker) cut.insert(cut.end(), {0xFF, 0xD9});
                SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(share) + (marker ? " + FF D9" : ""));
                const Decoded decoded = byBuffer(cut);
                EXPECT_EQ(decoded.result, DecodeResult::REFUSED);
                EXPECT_NE(decoded.log.find("The JPEG image is cut short"), std::string::npos) << decoded.log;
            }
        }
        // Whole, and without its end marker: the arithmetic decoder's data is closed by nothing then.
        for (size_t missing : {0, 2}) {
            SCOPED_TRACE(std::string(c.name) + " less " + std::to_string(missing) + " bytes");
            const Decoded decoded = byBuffer(head(whole, whole.size() - missing));
            if (missing > 0 && c.arithmetic) {
                EXPECT_EQ(decoded.result, DecodeResult::REFUSED);
            } else {
                EXPECT_EQ(decoded.result, DecodeResult::DECODED) << decoded.log;
                EXPECT_TRUE(samePixels(decoded.bgr, expected));
            }
        }
    }
    // A whole arithmetic file whose last quarter is black meets its end marker rows before its last one: it decodes.
    cv::Mat flat = half.clone();
    flat.rowRange(flat.rows * 3 / 4, flat.rows).setTo(0);
    const std::vector<uint8_t> whole = codedJpeg(flat, Coding::ARITHMETIC);
    const Decoded decoded = byBuffer(whole);
    EXPECT_EQ(decoded.result, DecodeResult::DECODED) << decoded.log;
    EXPECT_TRUE(samePixels(decoded.bgr, cv::imdecode(whole, cv::IMREAD_COLOR)));
}

// Bytes in memory that change once their header has passed (another thread writing into the caller's buffer) give
// a refusal or a picture within the limits, never the larger picture they declare now: a JPEG's decoder is held
// to the size that passed, and any other format is decoded from a copy whose own header is read again.
TEST(ImageFileDecodingTest, ABufferChangedAfterItsHeaderPassedIsHeldToItsSize) {
    static const auto setBigEndian16 = [](uint8_t* at, unsigned value) {
        at[0] = uint8_t(value >> 8), at[1] = uint8_t(value);
    };
    const cv::Mat small = photograph()(cv::Rect(0, 0, 64, 48)).clone();
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        void (*grow)(uint8_t const* data, size_t length);  // the frame rewritten to 16384 x 16384 pixels
        const char* said;
    } cases[] = {
        {"JPEG", encoded(small, ".jpg"),
         [](uint8_t const* data, size_t length) {
             auto* bytes = const_cast<uint8_t*>(data);
             for (size_t at = 2; at + 9 < length; at++)
                 if (bytes[at] == 0xFF && bytes[at + 1] == 0xC0) {
                     setBigEndian16(bytes + at + 5, 16384), setBigEndian16(bytes + at + 7, 16384);
                     return;
                 }
         },
         "The JPEG image changed while it was decoded: its header gave 64 x 48 pixels, the decoder then read 16384 x "
         "16384"},
        {"BMP", encoded(small, ".bmp"),
         [](uint8_t const* data, size_t) {
             auto* bytes = const_cast<uint8_t*>(data);
             for (int field : {18, 22})
                 bytes[field] = 0, bytes[field + 1] = 0x40, bytes[field + 2] = bytes[field + 3] = 0;
         },
         "16384 x 16384"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.bytes;
        afterBytesChecked = c.grow;
        const Decoded decoded = byBuffer(bytes);
        afterBytesChecked = nullptr;
        EXPECT_EQ(decoded.result, DecodeResult::REFUSED);
        EXPECT_TRUE(decoded.bgr.empty());
        EXPECT_NE(decoded.log.find(c.said), std::string::npos) << decoded.log;
        // Unchanged, it decodes.
        EXPECT_EQ(byBuffer(c.bytes).result, DecodeResult::DECODED);
    }
}

// JPEG files decode to the pixels the image library gives them: photographs of every folder, the forms encoders
// write (progressive, restart markers, grey, C, M, Y, K) and every EXIF orientation in either byte order.
TEST(ImageFileDecodingTest, JpegPixelsAsTheImageLibraryDecodesThem) {
    std::vector<std::string> photos;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(qvtest::dataDir())) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".jpg" || extension == ".jpeg") photos.push_back(entry.path().string());
    }
    std::sort(photos.begin(), photos.end());
    ASSERT_GT(photos.size(), 100u);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Every 50th photograph (all of them decode alike: checked when this decoder came in), and those whose name
    // says they carry an EXIF orientation.
    for (size_t i = 0; i < photos.size(); i++)
        if (i % 50 == 0 || photos[i].find("exif") != std::string::npos)
            files.emplace_back(photos[i], readFile(photos[i]));
    const cv::Mat half = photograph();
    cv::Mat grey;
    cv::cvtColor(half, grey, cv::COLOR_BGR2GRAY);
    const std::vector<uint8_t> plain = encoded(half, ".jpg");
    files.emplace_back("progressive", encoded(half, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    files.emplace_back("restart markers", encoded(half, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 3}));
    files.emplace_back("grey", encoded(grey, ".jpg"));
    files.emplace_back("C, M, Y, K", cmykJpeg(half));
    for (int orientation = 0; orientation <= 9; orientation++)
        for (bool bigEndian : {false, true})
            files.emplace_back("orientation " + std::to_string(orientation) + (bigEndian ? " big endian" : ""),
                               withOrientation(plain, orientation, bigEndian));
    for (auto const& [name, bytes] : files) {
        SCOPED_TRACE(name);
        cv::Mat mine;
        ASSERT_EQ(decodeJpeg(bytes.data(), bytes.size(), mine), JpegDecoding::DECODED);
        EXPECT_TRUE(samePixels(mine, cv::imdecode(bytes, cv::IMREAD_COLOR)));
    }
}

// The JPEG 2000 decoder applies a palette (and a colour specification) that stands at the top level between the
// header box and the code stream, as it does one inside the header box: such a file is charged and refused alike.
TEST(ImageFileDecodingTest, PaletteOutsideTheHeaderBoxIsCharged) {
    cv::Mat grey;
    cv::cvtColor(photograph(), grey, cv::COLOR_BGR2GRAY);
    const std::vector<uint8_t> jp2 = encoded(grey, ".jp2");
    // The palette is applied there (the image library shows its first column of a picture declared grey): the
    // picture comes out inverted.
    const Decoded inverted = byBuffer(beforeCodestream(jp2, paletteBoxes(3)));
    ASSERT_EQ(inverted.result, DecodeResult::DECODED) << inverted.log;
    const cv::Mat plain = byBuffer(jp2).bgr;
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(samePixels(inverted.bgr, cv::Scalar::all(255) - plain));
    // 255 columns of 4 bytes a pixel: about 1 GB for 1000 x 1000, refused before decoding.
    const std::vector<uint8_t> large = encoded(cv::Mat(1000, 1000, CV_8UC1, cv::Scalar(9)), ".jp2");
    for (auto const& [name, bytes] :
         {std::pair{"palette at the top level", beforeCodestream(large, paletteBoxes(255))}}) {
        SCOPED_TRACE(name);
        const Decoded decoded = byBuffer(bytes);
        EXPECT_EQ(decoded.result, DecodeResult::REFUSED);
        EXPECT_NE(decoded.log.find("Decoding the JPEG 2000 image of 1000 x 1000 pixels would take"), std::string::npos)
            << decoded.log;
    }
}

// Files the decoders read that were refused: a grey JPEG 2000 code stream (the decoder takes a bare code stream
// for RGB) decodes to the pixels of its JP2 wrapper, by path and by buffer.
TEST(ImageFileDecodingTest, GreyCodestreamDecodes) {
    qvtest::TempDir folder;
    cv::Mat grey;
    cv::cvtColor(photograph(), grey, cv::COLOR_BGR2GRAY);
    const std::vector<uint8_t> jp2 = encoded(grey, ".jp2"), codestream = codestreamOf(jp2);
    const Decoded wrapped = byBuffer(jp2);
    ASSERT_EQ(wrapped.result, DecodeResult::DECODED);
    writeFile(folder.file("grey.j2k"), codestream);
    for (Decoded const& decoded : {byPath(folder.file("grey.j2k")), byBuffer(codestream)}) {
        EXPECT_EQ(decoded.result, DecodeResult::DECODED) << decoded.log;
        EXPECT_TRUE(samePixels(decoded.bgr, wrapped.bgr));
    }
}

// A Radiance file within the budget that the address space left (a limit of 64 MB more than the process has) cannot
// decode: refused with a log line, three times by path and three by buffer, and no descriptor is left open (the
// decoder leaves its own open when it fails).
TEST(ImageFileDecodingTest, DecodingOutOfMemoryLeavesNoDescriptor) {
    if (UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
    qvtest::TempDir folder;
    constexpr int SIDE = 3000;
    // Run-length coded grey scanlines, each channel in runs of 100.
    std::string row = std::string("\x02\x02", 2) + char(SIDE >> 8) + char(SIDE & 0xFF);
    for (int channel = 0; channel < 4; channel++)
        for (int run = 0; run < SIDE / 100; run++) row += std::string{char(128 + 100), char(channel < 3 ? 100 : 128)};
    std::string text =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(SIDE) + " +X " + std::to_string(SIDE) + "\n";
    for (int y = 0; y < SIDE; y++) text += row;
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const std::string path = folder.file("large.hdr");
    writeFile(path, bytes);
    const std::string report = inChild([&] {
        size_t kilobytes = 0;
        {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoul(line.substr(7));
        }
        const size_t before = openDescriptors();
        struct rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = (kilobytes << 10) + (64u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
        int failed = 0;
        for (int i = 0; i < 6; i++) {
            cv::Mat bgr;
            qvtest::CapturingLogger log;
            try {
                failed += (i % 2 ? decodeImageBytes(bytes, bgr, *log.logger)
                                 : decodeImageFile(path, bgr, *log.logger)) == DecodeResult::REFUSED &&
                          log.lines().find("cannot be had (out of memory)") != std::string::npos;
            } catch (std::exception const&) {
            }
        }
        return std::to_string(failed) + " " + std::to_string(before) + " " + std::to_string(openDescriptors());
    });
    int failed = -1;
    size_t before = 0, after = 1;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %zu %zu", &failed, &before, &after), 3) << report;
    EXPECT_EQ(failed, 6);
    EXPECT_EQ(after, before);
}

// With descriptors running out, a path and the same file's bytes give the same answer: decoded where a file of the
// format can still be opened (a format read by name needs one free descriptor, the path's own being closed once it
// is copied), refused with a log line naming the shortage where not. Only a buffer of a format decoded from memory
// needs no descriptor at all, and a path always needs one.
TEST(ImageFileDecodingTest, DescriptorsRunningOut) {
    if (UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer checks an object's type through a pipe of its own, which a process out of "
                        "descriptors cannot make";
    qvtest::TempDir folder;
    const cv::Mat half = photograph();
    cv::Mat floats;
    half.convertTo(floats, CV_32FC3, 1 / 255.0);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool byName;  // read only by name: needs a descriptor however it comes
    } files[] = {
        {"JPEG", encoded(half, ".jpg"), false}, {"PNG", encoded(half, ".png"), false},
        {"TIFF", stripTiff(half), false},  // read by name, but from memory where no name can be had
        {"PFM", encoded(floats, ".pfm"), true}, {"Sun raster", encoded(half, ".ras"), true},
    };
    for (auto const& file : files) writeFile(folder.file(file.name), file.bytes);
    for (int free = 0; free <= 3; free++) {
        const std::string report = inChild([&] {
            // Every descriptor below a limit taken but `free` of them.
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
            if (null < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
            std::vector<int> taken;
            for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
            for (int i = 0; i < free && !taken.empty(); i++) {
                ::close(taken.back());
                taken.pop_back();
            }
            std::string lines;
            for (auto const& file : files) {
                const Decoded fromPath = byPath(folder.file(file.name)), fromBuffer = byBuffer(file.bytes);
                const auto said = [](Decoded const& d) {
                    return d.result == DecodeResult::DECODED                                  ? std::string("decoded")
                           : d.log.find("(EMFILE: Too many open files)") != std::string::npos ? std::string("EMFILE")
                                                                                              : "other: " + d.log;
                };
                lines += std::string(file.name) + ": " + said(fromPath) + ", " + said(fromBuffer) + "\n";
            }
            return lines;
        });
        std::string expected;
        for (auto const& file : files) {
            const char* path = free >= 1 ? "decoded" : "EMFILE";
            const char* buffer = free >= 1 || !file.byName ? "decoded" : "EMFILE";
            expected += std::string(file.name) + ": " + path + ", " + buffer + "\n";
        }
        EXPECT_EQ(report, expected) << free << " descriptors free";
    }
}
