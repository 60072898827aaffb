#include "util/image_header.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

using namespace Qelvaris;

namespace {

std::vector<uint8_t> encoded(std::string const& extension, int width, int height) {
    const cv::Mat picture(height, width, CV_8UC3, cv::Scalar(10, 120, 230));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes)) << extension;
    return bytes;
}

}  // namespace

// The sizes the image library's own encoders write, read back from the header alone.
TEST(ImageHeaderTest, SizesOfEncodedFiles) {
    for (std::string extension : {".png", ".jpg", ".bmp", ".tiff", ".webp"}) {
        for (cv::Size size : {cv::Size(37, 23), cv::Size(1, 300), cv::Size(4000, 3)}) {
            std::vector<uint8_t> bytes = encoded(extension, size.width, size.height);
            Util::DeclaredSize declared;
            ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED) << extension << " " << size;
            EXPECT_EQ(declared.width, uint64_t(size.width)) << extension;
            EXPECT_EQ(declared.height, uint64_t(size.height)) << extension;
            // cut inside the header: no size, never a wrong one, and a file not to decode
            bytes.resize(std::min<size_t>(bytes.size(), 12));
            EXPECT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::UNSIZED) << extension;
            EXPECT_NE(Util::decodingProblem(Util::HeaderRead::UNSIZED, declared, 1000, 1000), "") << extension;
        }
    }
}

TEST(ImageHeaderTest, JpegFrameAfterLargeSegmentsAndUnknownFormats) {
    // APP segments (as EXIF data would be) before the frame header are skipped
    std::vector<uint8_t> jpeg = encoded(".jpg", 640, 480);
    std::vector<uint8_t> app = {0xFF, 0xE1, 0xFF, 0xFF};
    app.resize(2 + 0xFFFF, 0x00);
    jpeg.insert(jpeg.begin() + 2, app.begin(), app.end());
    Util::DeclaredSize declared;
    ASSERT_EQ(Util::readDeclaredSize(jpeg, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.width, 640u);
    EXPECT_EQ(declared.height, 480u);

    // formats no decoder takes are left to the decoder, which refuses them
    for (std::string text : {"", "GIF89a....", "\x89PNF"}) {
        EXPECT_EQ(Util::readDeclaredSize(std::vector<uint8_t>(text.begin(), text.end()), declared),
                  Util::HeaderRead::NOT_AN_IMAGE)
            << text;
    }
}

// The text and raster formats the decoders take besides the common ones, as the image library writes them.
TEST(ImageHeaderTest, SizesOfOtherFormats) {
    for (std::string extension : {".ppm", ".pgm", ".pbm", ".pam", ".pfm", ".ras", ".hdr", ".jp2"}) {
        const bool grey = extension == ".pgm" || extension == ".pbm";
        cv::Mat picture(93, 137, grey ? CV_8UC1 : CV_8UC3, cv::Scalar(10, 120, 230));
        if (extension == ".pfm" || extension == ".hdr") picture.convertTo(picture, CV_32FC3, 1.0 / 255);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(extension, picture, bytes)) << extension;
        Util::DeclaredSize declared;
        ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED) << extension;
        EXPECT_EQ(declared.width, 137u) << extension;
        EXPECT_EQ(declared.height, 93u) << extension;
    }
}

namespace {

std::vector<uint8_t> segment(uint8_t code, std::vector<uint8_t> body) {
    const std::size_t length = body.size() + 2;
    body.insert(body.begin(), {0xFF, code, uint8_t(length >> 8), uint8_t(length)});
    return body;
}

// A 4096 x 4096 JPEG frame of three components, the first sampled 2 x 2, then the given scans, each a scan header
// of the given components followed by entropy-coded bytes that hold stuffed zeros and restart markers.
std::vector<uint8_t> jpegOfScans(uint8_t frameCode, std::vector<std::vector<uint8_t>> const& scans) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    auto append = [&out](std::vector<uint8_t> const& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    append(segment(frameCode, {8, 0x10, 0x00, 0x10, 0x00, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0}));
    for (auto const& components : scans) {
        std::vector<uint8_t> header = {uint8_t(components.size())};
        for (uint8_t id : components) header.insert(header.end(), {id, 0});
        header.insert(header.end(), {0, 63, 0});
        append(segment(0xDA, header));
        append({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0x00});
    }
    append({0xFF, 0xD9});
    return out;
}

}  // namespace

// What a JPEG decoding holds and does, from the markers of every scan: one scan of every component is decoded a
// few rows at a time; a progressive frame, or a first scan without every component, keeps all coefficients (128
// bytes a block of 8 x 8) and passes over the blocks of each scan's components.
TEST(ImageHeaderTest, JpegScansAndCoefficients) {
    constexpr uint64_t LUMA = 512 * 512, CHROMA = 256 * 256, ALL = LUMA + 2 * CHROMA;
    struct Case {
        const char* name;
        uint8_t frame;
        std::vector<std::vector<uint8_t>> scans;
        uint64_t workingBytes, scanBlocks;
    } const cases[] = {
        {"baseline", 0xC0, {{1, 2, 3}}, 0, 0},
        {"progressive", 0xC2, {{1, 2, 3}, {1}, {2}, {3}, {1}}, ALL * 128, 2 * ALL + LUMA},
        {"sequential, a scan per component", 0xC1, {{1}, {2, 3}}, ALL * 128, ALL},
        {"arithmetic progressive", 0xCA, {{1, 2, 3}}, ALL * 128, ALL},
        {"a scan of an unknown component", 0xC2, {{1, 9}}, ALL * 128, LUMA},
    };
    for (Case const& c : cases) {
        Util::DeclaredSize declared;
        ASSERT_EQ(Util::readDeclaredSize(jpegOfScans(c.frame, c.scans), declared), Util::HeaderRead::SIZED) << c.name;
        EXPECT_EQ(declared.width, 4096u) << c.name;
        EXPECT_EQ(declared.workingBytes, c.workingBytes) << c.name;
        EXPECT_EQ(declared.scanBlocks, c.scanBlocks) << c.name;
    }
    // the scans after the end of the image, or after a second frame, are not decoded
    std::vector<uint8_t> bytes = jpegOfScans(0xC2, {{1}});
    const std::vector<uint8_t> more = jpegOfScans(0xC2, {{1}, {1}, {1}});
    bytes.insert(bytes.end(), more.begin() + 2, more.end());
    Util::DeclaredSize declared;
    ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.scanBlocks, LUMA);
    bytes.erase(bytes.begin() + (bytes.size() - more.size() + 2) - 2, bytes.begin() + (bytes.size() - more.size() + 2));
    ASSERT_EQ(Util::readDeclaredSize(bytes, declared), Util::HeaderRead::SIZED);
    EXPECT_EQ(declared.scanBlocks, LUMA);

    // as many scans as the bound takes, and one more
    const std::vector<std::vector<uint8_t>> within(Util::MAX_SCAN_BLOCKS / ALL, {1, 2, 3});
    for (size_t extra : {0, 1}) {
        auto scans = within;
        scans.resize(scans.size() + extra, {1, 2, 3});
        ASSERT_EQ(Util::readDeclaredSize(jpegOfScans(0xC2, scans), declared), Util::HeaderRead::SIZED);
        EXPECT_EQ(Util::decodingProblem(Util::HeaderRead::SIZED, declared, 250'000'000, 1'000'000'000).empty(),
                  extra == 0);
    }
}

// The decoders are tried in the image library's order: "DICM" at byte 128 makes a DICOM file only of bytes that no
// decoder tried before takes.
TEST(ImageHeaderTest, DicomOnlyAfterTheFormatsTriedBeforeIt) {
    for (std::string extension : {".tiff", ".png", ".bmp", ".ppm", ".jpg", ".jp2"}) {
        std::vector<uint8_t> bytes = encoded(extension, 64, 48);
        bytes.resize(std::max<size_t>(bytes.size(), 132));
        std::memcpy(bytes.data() + 128, "DICM", 4);
        Util::DeclaredSize declared;
        const Util::HeaderRead read = Util::readDeclaredSize(bytes, declared);
        if (extension == ".jp2") {
            EXPECT_EQ(read, Util::HeaderRead::UNSIZED);
            EXPECT_EQ(declared.format, "DICOM");
        } else {
            EXPECT_EQ(read, Util::HeaderRead::SIZED) << extension;
            EXPECT_EQ(declared.width, 64u) << extension;
        }
    }
}

namespace {

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out.push_back(uint8_t(value >> (8 * i)));
}

// A JPEG 2000 code stream of one tile and `components` components: a COD segment of 5 decomposition levels, the
// given code-block exponent and precinct exponent (none: the default precincts) in the main header or in the
// tile-part header (the main header then holding the default coding), and empty packets.
std::vector<uint8_t> jpeg2000(uint32_t side, uint16_t components, int block, int precinct, bool inTilePart) {
    std::vector<uint8_t> out = {0xFF, 0x4F, 0xFF, 0x51};
    appendBigEndian(out, 38 + 3 * components, 2);
    appendBigEndian(out, 0, 2);
    for (uint64_t v : {side, side, 0u, 0u, side, side, 0u, 0u}) appendBigEndian(out, v, 4);
    appendBigEndian(out, components, 2);
    for (int c = 0; c < components; c++) out.insert(out.end(), {7, 1, 1});
    const auto cod = [](int blockExponent, int precinctExponent) {
        std::vector<uint8_t> body = {uint8_t(precinctExponent > 0), 0, 0, 1, 0, 5, uint8_t(blockExponent - 2),
                                     uint8_t(blockExponent - 2),    0, 1};
        if (precinctExponent > 0) body.resize(body.size() + 6, uint8_t(precinctExponent * 17));
        std::vector<uint8_t> segment = {0xFF, 0x52};
        appendBigEndian(segment, body.size() + 2, 2);
        segment.insert(segment.end(), body.begin(), body.end());
        return segment;
    };
    const std::vector<uint8_t> chosen = cod(block, precinct), plain = cod(6, 0);
    out.insert(out.end(), inTilePart ? plain.begin() : chosen.begin(), inTilePart ? plain.end() : chosen.end());
    out.insert(out.end(), {0xFF, 0x5C, 0x00, 0x04, 0x40, 0x40});
    std::vector<uint8_t> tilePart = {0xFF, 0x90, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1};
    if (inTilePart) tilePart.insert(tilePart.end(), chosen.begin(), chosen.end());
    tilePart.insert(tilePart.end(), {0xFF, 0x93, 0, 0, 0, 0});
    const size_t length = tilePart.size();
    for (int i = 0; i < 4; i++) tilePart[6 + i] = uint8_t(length >> (8 * (3 - i)));
    out.insert(out.end(), tilePart.begin(), tilePart.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

std::vector<uint8_t> bytesOf(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A little-endian TIFF directory of width, height and, when not 0, rows per strip.
std::vector<uint8_t> tiffOfStrips(uint32_t width, uint32_t height, uint32_t rows) {
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0, uint8_t(rows ? 3 : 2), 0};
    const auto entry = [&out](uint16_t tag, uint32_t value) {
        const uint8_t raw[12] = {
            uint8_t(tag),         uint8_t(tag >> 8),   4, 0, 1, 0, 0, 0, uint8_t(value), uint8_t(value >> 8),
            uint8_t(value >> 16), uint8_t(value >> 24)};
        out.insert(out.end(), raw, raw + 12);
    };
    entry(256, width);
    entry(257, height);
    if (rows) entry(278, rows);
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

// A lossless WebP header of the given size, with or without the alpha bit.
std::vector<uint8_t> losslessWebp(uint32_t width, uint32_t height, bool alpha) {
    std::vector<uint8_t> out = bytesOf(std::string("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f", 21));
    const uint32_t bits = (width - 1) | ((height - 1) << 14) | (uint32_t(alpha) << 28);
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(bits >> (8 * i)));
    out.resize(out.size() + 8, 0);
    return out;
}

// A JP2 file of the code stream, its header box holding `headerBoxes` after the image header, `topLevel` between
// the header box and the code stream.
std::vector<uint8_t> jp2(std::vector<uint8_t> const& codestream, std::vector<uint8_t> const& headerBoxes,
                         std::vector<uint8_t> const& topLevel = {}) {
    const auto box = [](const char* kind, std::vector<uint8_t> const& body) {
        std::vector<uint8_t> out;
        appendBigEndian(out, body.size() + 8, 4);
        out.insert(out.end(), kind, kind + 4);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<uint8_t> header = box("ihdr", std::vector<uint8_t>(14, 0));
    header.insert(header.end(), headerBoxes.begin(), headerBoxes.end());
    std::vector<uint8_t> out = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (auto const& part : {box("jp2h", header), topLevel, box("jp2c", codestream)})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A palette box of 256 entries and `columns` 8-bit columns with its component mapping box, and a colour
// specification box of the enumerated colour space `space`.
std::vector<uint8_t> paletteBoxes(int columns) {
    std::vector<uint8_t> pclr = {1, 0, uint8_t(columns)}, cmap;
    pclr.resize(pclr.size() + columns + 256 * columns, 7);
    for (int c = 0; c < columns; c++) cmap.insert(cmap.end(), {0, 0, 1, uint8_t(c)});
    std::vector<uint8_t> out;
    for (auto const& [kind, body] : {std::pair{"pclr", pclr}, std::pair{"cmap", cmap}}) {
        appendBigEndian(out, body.size() + 8, 4);
        out.insert(out.end(), kind, kind + 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}
std::vector<uint8_t> colourBox(uint32_t space) {
    std::vector<uint8_t> out = {0, 0, 0, 15, 'c', 'o', 'l', 'r', 1, 0, 0};
    appendBigEndian(out, space, 4);
    return out;
}

// A little-endian TIFF directory of one strip of `samples` samples of `bits` bits a pixel.
std::vector<uint8_t> tiffOfSamples(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples) {
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0};
    for (auto const& [tag, type, value] : {std::tuple{256, 4, width}, std::tuple{257, 4, height},
                                           std::tuple{258, 3, uint32_t(bits)}, std::tuple{277, 3, uint32_t(samples)}}) {
        const std::vector<uint8_t> entry = {
            uint8_t(tag),        uint8_t(tag >> 8),    uint8_t(type),       0, 1, 0, 0, 0, uint8_t(value),
            uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        out.insert(out.end(), entry.begin(), entry.end());
    }
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

}  // namespace

// What decoders hold besides the picture, where a small header orders much of it: the precincts and code-blocks
// of a JPEG 2000 tile (some 550 bytes a sample when precincts of 2 x 2 samples make a code-block of nearly every
// sample, wherever the coding is given), a TIFF tile or strip at 4 bytes a pixel, a WebP with alpha at 4 bytes a
// pixel, PFM at 8 bytes a sample.
TEST(ImageHeaderTest, WorkingMemoryOfDecoders) {
    constexpr uint64_t MP = 1'000'000;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t pixels;
        double leastPerPixel, mostPerPixel;  // working bytes a pixel
        bool refused;                        // within 250 megapixels and a budget of 1 GB
    } const cases[] = {
        {"JPEG 2000, 2 x 2 precincts, 4 x 4 code-blocks", jpeg2000(1000, 3, 2, 1, false), MP, 3 * 500, 3 * 700, true},
        {"the same coding in the tile-part header", jpeg2000(1000, 3, 2, 1, true), MP, 3 * 500, 3 * 700, true},
        {"JPEG 2000, 4 x 4 precincts", jpeg2000(400, 1, 2, 2, false), 160'000, 100, 200, false},
        {"JPEG 2000, 4 x 4 code-blocks", jpeg2000(1000, 3, 2, 0, false), MP, 3 * 4 + 3 * 20, 3 * 4 + 3 * 40, false},
        {"JPEG 2000 as encoders write it", jpeg2000(4000, 3, 6, 0, false), 16 * MP, 12, 12.5, false},
        {"TIFF of 15800 x 15800 in one strip", tiffOfStrips(15800, 15800, 0), 15800 * 15800, 4, 4, true},
        {"TIFF of 15800 x 15800 in strips of 64 rows", tiffOfStrips(15800, 15800, 64), 15800 * 15800, 0.016, 0.017,
         false},
        {"lossless WebP with alpha", losslessWebp(15800, 15800, true), 15800 * 15800, 4, 4, true},
        {"lossless WebP without alpha", losslessWebp(15800, 15800, false), 15800 * 15800, 4, 4, true},
        {"PFM of 50 megapixels", bytesOf("PF\n7072 7072\n-1.0\n"), 7072 * 7072, 24, 24, true},
        {"grey PFM of 50 megapixels", bytesOf("Pf\n7072 7072\n-1.0\n"), 7072 * 7072, 8, 8, false},
        // measured at 2000 x 2000: 12 bytes a pixel with the picture, 7 for 16-bit RGB, 5 for 8-bit RGBA
        {"16-bit RGBA TIFF in one strip", tiffOfSamples(2000, 2000, 16, 4), 4 * MP, 9, 9, false},
        {"16-bit RGB TIFF in one strip", tiffOfSamples(2000, 2000, 16, 3), 4 * MP, 7, 7, false},
        {"8-bit RGBA TIFF in one strip", tiffOfSamples(2000, 2000, 8, 4), 4 * MP, 5, 5, false},
        // a palette of N columns builds N components of 4 bytes a sample (measured: 68 bytes a pixel for 16)
        {"JP2 of a 255-column palette", jp2(jpeg2000(500, 1, 6, 0, false), paletteBoxes(255)), 250'000, 1024, 1030,
         false},
        {"JP2 of 4000 x 4000 and a 255-column palette", jp2(jpeg2000(4000, 1, 6, 0, false), paletteBoxes(255)), 16 * MP,
         1024, 1030, true},
        {"JP2 of a 3-column palette", jp2(jpeg2000(2000, 1, 6, 0, false), paletteBoxes(3)), 4 * MP, 16, 17, false},
        // the decoder applies them at the top level too, after the header box
        {"JP2 of 1000 x 1000 and a 255-column palette after the header box",
         jp2(jpeg2000(1000, 1, 6, 0, false), {}, paletteBoxes(255)), MP, 1024, 1030, true},
        // converted from sYCC through a picture of its own (measured: 19 bytes a pixel where sRGB takes 16)
        {"JP2 in sYCC", jp2(jpeg2000(2000, 3, 6, 0, false), colourBox(18)), 4 * MP, 16, 16.5, false},
        {"JP2 in sRGB", jp2(jpeg2000(2000, 3, 6, 0, false), colourBox(16)), 4 * MP, 12, 12.5, false},
        {"JP2 in sYCC after the header box", jp2(jpeg2000(2000, 3, 6, 0, false), {}, colourBox(18)), 4 * MP, 16, 16.5,
         false},
        {"JP2 in sRGB, then sYCC after the header box",
         jp2(jpeg2000(2000, 3, 6, 0, false), colourBox(16), colourBox(18)), 4 * MP, 12, 12.5, false},
    };
    for (Case const& c : cases) {
        Util::DeclaredSize declared;
        ASSERT_EQ(Util::readDeclaredSize(c.bytes, declared), Util::HeaderRead::SIZED) << c.name;
        ASSERT_EQ(declared.width * declared.height, c.pixels) << c.name;
        EXPECT_GE(double(declared.workingBytes), c.leastPerPixel * double(c.pixels)) << c.name;
        EXPECT_LE(double(declared.workingBytes), c.mostPerPixel * double(c.pixels)) << c.name;
        EXPECT_EQ(Util::decodingProblem(Util::HeaderRead::SIZED, declared, 250'000'000, 1'000'000'000).empty(),
                  !c.refused)
            << c.name;
    }
}

// Each coding segment of a JPEG 2000 header costs every component again: past a bound on those costings (which a
// few kilobytes of segments over many components would pass many times over) the size is not read.
TEST(ImageHeaderTest, Jpeg2000CodingSegmentsAreBounded) {
    constexpr uint16_t COMPONENTS = 16384;
    const std::vector<uint8_t> base = jpeg2000(64, COMPONENTS, 6, 0, false);
    const size_t cod = 4 + 38 + 3 * COMPONENTS;  // the 14-byte COD segment that follows SIZ
    const std::vector<uint8_t> segment(base.begin() + cod, base.begin() + cod + 14);
    // the default coding and the segment cost every component once each: 62 copies more fill the bound
    for (int extra : {62, 63}) {
        std::vector<uint8_t> bytes = base;
        for (int i = 0; i < extra; i++) bytes.insert(bytes.begin() + cod, segment.begin(), segment.end());
        Util::DeclaredSize declared;
        EXPECT_EQ(Util::readDeclaredSize(bytes, declared),
                  extra == 62 ? Util::HeaderRead::SIZED : Util::HeaderRead::UNSIZED)
            << extra;
    }
}

// A JPEG 2000 header of many tile-parts, each SOT segment pointing at the next: each marker is read once, by
// bytes and from a file alike (1.2 MB of them took seconds when each tile-part's header was sought through the
// markers after it).
TEST(ImageHeaderTest, Jpeg2000ChainOfTilePartsReadOnce) {
    std::vector<uint8_t> bytes = jpeg2000(64, 1, 6, 0, false);
    bytes.resize(bytes.size() - 2);  // without EOC
    const std::vector<uint8_t> sot = {0xFF, 0x90, 0x00, 0x0A, 0, 0, 0, 0, 0, 12, 0, 1};
    for (int i = 0; i < 100'000; i++) bytes.insert(bytes.end(), sot.begin(), sot.end());
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fflush(file), 0);
    const auto start = std::chrono::steady_clock::now();
    Util::DeclaredSize fromBytes, fromFile;
    EXPECT_EQ(Util::readDeclaredSize(bytes, fromBytes), Util::HeaderRead::SIZED);
    EXPECT_EQ(Util::readDeclaredSize(fileno(file), fromFile), Util::HeaderRead::SIZED);
    std::fclose(file);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(fromBytes.width, 64u);
    EXPECT_EQ(fromFile.workingBytes, fromBytes.workingBytes);
}

// Radiance HDR files that the decoder reads whole, and those it fails on (and would leave open): the header lines
// as it splits them, the resolution line, and every run-length coded or flat scanline.
TEST(ImageHeaderTest, RadiancePixelsReadable) {
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n";
    // a scanline of 16 pixels: its marker, then each channel in one run
    const std::string row = std::string("\x02\x02\x00\x10", 4) + "\x90\x40\x90\x40\x90\x40\x90\x80";
    // the same channel as one literal span of 16 values
    const std::string literal =
        std::string("\x02\x02\x00\x10", 4) + "\x10" + std::string(16, 'a') + "\x90\x40\x90\x40\x90\x80";
    const std::string flatHeader = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 4\n";
    const struct {
        const char* name;
        std::string bytes;
        bool readable;
    } cases[] = {
        {"run-length coded", header + row + row, true},
        {"a literal span", header + literal + row, true},
        {"flat after a first pixel that is no scanline marker", header + std::string(2 * 16 * 4, '\x01'), true},
        {"flat, narrower than 8", flatHeader + std::string(2 * 4 * 4, 'x'), true},
        {"a comment line before the format",
         "#?RADIANCE\nSOFTWARE=x\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n" + row + row, true},
        {"cut in the last scanline", header + row + row.substr(0, 9), false},
        {"flat and cut short", flatHeader + std::string(2 * 4 * 4 - 1, 'x'), false},
        {"a run past the channel's end", header + row + std::string("\x02\x02\x00\x10\x91\x40", 6) + row.substr(6),
         false},
        {"a run of 0", header + row + std::string("\x02\x02\x00\x10\x80\x40", 6) + row.substr(6), false},
        {"a scanline of another width", header + row + std::string("\x02\x02\x00\x11", 4) + row.substr(4), false},
        {"a line after the format line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nX=1\n\n-Y 2 +X 16\n" + row + row, true},
        {"no format line", "#?RADIANCE\nSOFTWARE=x\n\n-Y 2 +X 16\n" + row + row, false},
        {"a line of 127 bytes before the format: its line feed read as an empty line",
         "#?RADIANCE\n" + std::string(127, 'x') + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n" + row + row, false},
        {"a line of 127 bytes after the format, its line feed ending the header",
         "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + std::string(127, 'x') + "\n-Y 2 +X 16\n" + row + row, true},
        {"a line of 126 bytes and its line feed",
         "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + std::string(126, 'x') + "\n\n-Y 2 +X 16\n" + row + row, true},
        {"sides of ten digits", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0000000002 +X 0000000016\n" + row + row,
         true},
        {"sides with signs", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y +2 +X +16\n" + row + row, true},
        {"no blanks in the resolution line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y2+X16\n" + row + row, true},
        {"a negative side", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y -2 +X 16\n" + row + row, false},
    };
    for (auto const& c : cases) {
        const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        Util::DeclaredSize declared;
        const Util::HeaderRead read = Util::readDeclaredSize(bytes, declared);
        EXPECT_EQ(declared.format, "Radiance HDR") << c.name;
        EXPECT_EQ(read == Util::HeaderRead::SIZED &&
                      Util::radiancePixelsReadable(bytes.data(), bytes.size(), declared.width, declared.height),
                  c.readable)
            << c.name;
        // what the image library itself makes of it, reading the file by name as the SDK has it read
        const int fd = ::memfd_create("radiance", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(!cv::imread("/proc/self/fd/" + std::to_string(fd), cv::IMREAD_COLOR).empty(), c.readable) << c.name;
        ::close(fd);
    }
}
