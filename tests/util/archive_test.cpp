/*
 * Tests the archive extractor and the archive reader against archives built on the fly in a
 * scratch directory. Each test writes entries with the support writer, sometimes rewrites the
 * resulting bytes, and then opens the file. ArchiveExtractor looks entries up by name and can take
 * a list of wanted names plus a byte budget. moor::ArchiveReader hands entries back in order,
 * either from a file or from memory, and can extract them under a root directory. Budget checks
 * rewrite compressor headers so they declare larger dictionaries; crc32, claimXzDictionary and
 * xzStream produce and patch the xz bytes. Failures are checked through std::runtime_error
 * messages.
 */
#include "util/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "tests/util/archive_test_support.h"
#include "util/archive_reader.h"

using namespace qvtest;
using Qelvaris::Util::Archive::ArchiveExtractor;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ThrowsMessage;

namespace {

// The fixture adds nothing of its own: each test gets the scratch directory and its file() path
// helper from ScratchDirectory.
class ArchiveTest : public ScratchDirectory {};

// Fills n bytes from a Mersenne Twister seeded with `seed`, keeping the low byte of each draw, so
// the same seed always gives the same bytes and zero bytes do occur.
std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(engine());
    return text;
}

// Seven entries cover a large binary file, text ending in NUL, an empty file, a directory, a
// nested path and a name written twice; each is read back from four format and filter pairs.
TEST_F(ArchiveTest, ReadsEveryEntryOfEveryFormat) {
    const std::string weights = randomText(3 << 20, 1);  // several read steps, NUL bytes included
    const std::vector<Entry> entries = {
        {"model.qv", weights},
        {"params.qv", std::string("7767517\n1 1\n", 12) + '\0'},
        {"empty", ""},
        Entry::directory("folder"),
        {"folder/model.qv", "nested"},
        {"twice", "first"},
        {"twice", "second"},
    };
    // The pairs are taken by value; the std::pair on the first element fixes the type that the
    // braced ones after it take.
    for (auto [format, filter] : {std::pair{Format::Tar, Filter::None},
                                  {Format::Tar, Filter::Gzip},
                                  {Format::Zip, Filter::None},
                                  {Format::Zip, Filter::Gzip}}) {
        SCOPED_TRACE(testing::Message() << "format " << int(format) << " filter " << int(filter));
        // Every pass reuses the same path, so each iteration overwrites the archive of the one
        // before.
        const std::string path = file("model.archive");
        writeArchive(path, format, filter, entries);
        const ArchiveExtractor archive(path);

        // ASSERT rather than EXPECT: with a wrong size, copying weights.size() bytes from the data
        // pointer below could read past the entry.
        ASSERT_EQ(archive.getArchiveSize("model.qv"), weights.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.getArchiveData("model.qv")), weights.size()),
                  weights);
        // 12 characters plus the appended NUL give 13; the NUL survives because the string was
        // built with an explicit length.
        EXPECT_EQ(archive.getArchiveSize("params.qv"), 13u);
        EXPECT_EQ(archive.getArchiveSize("empty"), 0u);
        EXPECT_EQ(archive.getArchiveSize("folder/model.qv"), 6u);
        // Of the two entries named "twice", the later one, "second", is the one found.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.getArchiveData("twice")), 6), "second");
        // Lookups match whole names: "model" is a prefix of "model.qv" and still is not found.
        EXPECT_THAT([&] { archive.getArchiveSize("model"); },
                    ThrowsMessage<std::runtime_error>("Unable to find archive for key: model"));
    }
}

// The loader's form: only the named entries are kept, and their bytes in
// all may not pass the budget, whatever the headers promise.
TEST_F(ArchiveTest, NamedEntriesAreReadWithinTheBudget) {
    const std::string weights = randomText(3 << 20, 3);
    const std::vector<Entry> entries = {{"model.qv", weights}, {"big", randomText(2 << 20, 4)}, {"params.qv", "text"}};
    for (auto [format, filter] :
         {std::pair{Format::Tar, Filter::None}, {Format::Tar, Filter::Gzip}, {Format::Zip, Filter::None}}) {
        SCOPED_TRACE(testing::Message() << "format " << int(format) << " filter " << int(filter));
        const std::string path = file("model.archive");
        writeArchive(path, format, filter, entries);
        // Only the two named entries are kept. The 4 MiB budget of 4194304 bytes holds the 3145728
        // bytes of weights plus the 4 of text, and the 2 MiB of "big" are not counted.
        const ArchiveExtractor archive(path, {"model.qv", "params.qv"}, 4 << 20);
        EXPECT_EQ(archive.getArchiveSize("model.qv"), weights.size());
        EXPECT_EQ(archive.getArchiveSize("params.qv"), 4u);
        EXPECT_THAT([&] { archive.getArchiveSize("big"); },
                    ThrowsMessage<std::runtime_error>("Unable to find archive for key: big"));
        // the weights use the whole budget: the parameter text is one entry too many
        EXPECT_THAT(
            [&] {
                // With exactly 3145728 bytes the weights fill the budget, and the 4 bytes of
                // params.qv push the total over it.
                ArchiveExtractor(path, {"model.qv", "params.qv"}, 3 << 20);
            },
            ThrowsMessage<std::runtime_error>(HasSubstr("exceeds")));
    }
}

// CRC-32 as the xz format checks its headers with.
uint32_t crc32(const uint8_t* p, std::size_t n) {
    // Bit-by-bit reflected CRC-32: start from all ones, xor each byte into the low bits, shift
    // right eight times, and xor in the polynomial whenever the bit shifted out was 1.
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is masked in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Makes the first block of the xz stream starting at `stream` declare a
// dictionary of 4 GiB: the block header follows the 12-byte stream header
// (size, flags, filter id 0x21, properties size 1, the dictionary byte) and
// ends with its checksum.
void claimXzDictionary(std::string& bytes, std::size_t stream) {
    // The first byte of a block header is its size in 4-byte units minus one: a byte of 2 gives (2
    // + 1) * 4 = 12 bytes, and the last 4 of them are the checksum.
    const std::size_t header = stream + 12, size = (static_cast<uint8_t>(bytes[header]) + 1) * 4;
    // If the first filter is another one, the byte at header + 4 is not the dictionary byte, so
    // the test stops here instead of patching the wrong field.
    ASSERT_EQ(bytes[header + 2], 0x21);
    bytes[header + 4] = 40;
    // The checksum is recomputed over every header byte before it, so the reader accepts the
    // header and can only object to the dictionary it declares.
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(&bytes[header]), size - 4);
    std::memcpy(&bytes[header + size - 4], &crc, 4);
}

// `data` as one xz stream of its own, with no archive format around it.
std::string xzStream(const std::string& data) {
    // The raw format writes the data of a single entry with no archive headers around it, so what
    // comes out is a bare xz stream.
    archive* writer = archive_write_new();
    archive_write_set_format_raw(writer);
    archive_write_add_filter_xz(writer);
    archive_write_set_filter_option(writer, nullptr, "compression-level", "1");
    // Memory output goes into a fixed buffer, so it is sized in advance at the input plus 64 KiB;
    // `used` reports how much was filled, and the string is cut to that at the end.
    std::string out(data.size() + (64 << 10), '\0');
    std::size_t used = 0;
    archive_write_open_memory(writer, out.data(), out.size(), &used);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
    // Closing flushes the compressor; only after this call does `used` hold the final length.
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

// The decompressor's dictionary counts against the budget as the headers
// declare it: an archive of a few kilobytes may claim gigabytes. Unwanted
// entries are decompressed to be skipped, within the budget too.
TEST_F(ArchiveTest, DecompressionWithinTheMemoryBudget) {
    const std::string weights = randomText(3000, 5);
    // The 1500000-byte entry is unwanted but comes first, so it must be decompressed just to be
    // skipped before the 3000 bytes of weights are reached.
    const std::vector<Entry> entries = {{"notes", std::string(1500000, 'n')}, {"model.qv", weights}};
    struct Case {
        const char* what;
        Filter filter;
        std::function<void(std::string&)> claim;  // rewrites the header to declare a larger dictionary
    };
    // Each case writes the archive with one compressor, then rewrites header bytes so the file
    // declares a larger dictionary than the one actually used.
    const Case cases[] = {
        {"xz, 4 GiB", Filter::Xz, [](std::string& b) { claimXzDictionary(b, 0); }},
        {"lzma, 128 MiB", Filter::Lzma,
         [](std::string& b) {
             const uint32_t dictionary = 128u << 20;
             // In this header the 4-byte dictionary size follows the first byte, so 134217728 is
             // copied over it.
             std::memcpy(&b[1], &dictionary, 4);
         }},
        {"lzip, 512 MiB", Filter::Lzip, [](std::string& b) { b[5] = 29; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("model.archive");
        writeArchive(path, Format::Tar, c.filter, entries);
        // 4 MiB holds the 1 MiB dictionary and the 1500000 skipped bytes, so the unaltered archive
        // opens.
        const ArchiveExtractor archive(path, {"model.qv"}, 4 << 20);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.getArchiveData("model.qv")), weights.size()),
                  weights);
        // a budget below the 1 MiB dictionary, then below the unwanted entry
        EXPECT_THAT([&] { ArchiveExtractor(path, {"model.qv"}, 512 << 10); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("bytes of memory")));
        // 1100 << 10 is 1126400 bytes: above the 1048576-byte dictionary but below the 1500000
        // bytes of notes, so the failure names that entry.
        EXPECT_THAT([&] { ArchiveExtractor(path, {"model.qv"}, 1100 << 10); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("notes exceeds")));
        std::string bytes = readFile(path);
        c.claim(bytes);
        writeFile(path, bytes);
        // 64 MiB is more than every entry needs, so only the claimed dictionary, 128 MiB or more
        // in each case, can exceed it.
        EXPECT_THAT([&] { ArchiveExtractor(path, {"model.qv"}, 64 << 20); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("bytes of memory")));
    }
}

// An xz file may hold several streams, each with its own blocks: the
// dictionary of every block counts.
TEST_F(ArchiveTest, EveryXzStreamCountsAgainstTheBudget) {
    const std::string weights = randomText(3000, 6);
    writeArchive(file("plain.tar"), Format::Tar, Filter::None, {{"model.qv", weights}});
    const std::string tar = readFile(file("plain.tar"));
    // The tar is split at its middle byte and each half is compressed as its own stream, so its
    // content spans both streams.
    const std::string halves[2] = {xzStream(tar.substr(0, tar.size() / 2)), xzStream(tar.substr(tar.size() / 2))};
    const std::string path = file("two.tar.xz");
    // with stream padding after each
    const auto join = [](const std::string& a, const std::string& b) {
        // xz stream padding is zero bytes in multiples of four: 8 here after the first stream and
        // 4 at the end.
        return a + std::string(8, '\0') + b + std::string(4, '\0');
    };
    writeFile(path, join(halves[0], halves[1]));
    // With neither stream altered, the two-stream file reads within 4 MiB.
    EXPECT_EQ(ArchiveExtractor(path, {"model.qv"}, 4 << 20).getArchiveSize("model.qv"), weights.size());
    // Each pass enlarges the dictionary of just one stream; the second pass shows that a stream
    // after the first is checked too.
    for (int claimed = 0; claimed < 2; ++claimed) {
        std::string streams[2] = {halves[0], halves[1]};
        // Offset 0 works for either half because each one begins with its own stream header.
        claimXzDictionary(streams[claimed], 0);
        writeFile(path, join(streams[0], streams[1]));
        EXPECT_THAT([&] { ArchiveExtractor(path, {"model.qv"}, 64 << 20); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("bytes of memory")))
            << "stream " << claimed;
    }
}

// An archive with no entries still opens; only the lookup fails.
TEST_F(ArchiveTest, ArchiveWithoutEntriesFindsNothing) {
    writeArchive(file("empty.tar"), Format::Tar, Filter::None, {});
    const ArchiveExtractor archive(file("empty.tar"));
    EXPECT_THAT([&] { archive.getArchiveData("model.qv"); },
                ThrowsMessage<std::runtime_error>("Unable to find archive for key: model.qv"));
}

TEST_F(ArchiveTest, UnreadableFilesFailWithTheirReason) {
    writeFile(file("notes.txt"), "not an archive at all, just words");
    // A missing path and a path through a regular file get distinct messages, while an existing
    // file that is not an archive fails with a message that contains neither.
    EXPECT_THAT([&] { ArchiveExtractor(file("missing.tar")); },
                ThrowsMessage<std::runtime_error>("Archive file not found."));
    EXPECT_THAT([&] { ArchiveExtractor(file("notes.txt/inside.tar")); },
                ThrowsMessage<std::runtime_error>("Archive file is not valid."));
    EXPECT_THAT([&] { ArchiveExtractor(file("notes.txt")); },
                ThrowsMessage<std::runtime_error>(Not(HasSubstr("Archive file"))));
}

TEST_F(ArchiveTest, TruncatedArchivesFailInsteadOfZeroFilling) {
    const std::string data = randomText(5000, 2);
    for (auto [format, filter] :
         {std::pair{Format::Tar, Filter::None}, {Format::Tar, Filter::Gzip}, {Format::Zip, Filter::None}}) {
        const std::string path = file("cut.archive");
        writeArchive(path, format, filter, {{"model.qv", data}, {"params.qv", "text"}});
        const std::string whole = readFile(path);
        // Each archive is cut to half its length, to all but its last 700 bytes, and to its first
        // 600 bytes; every cut must throw.
        for (std::size_t keep : {whole.size() / 2, whole.size() - 700, std::size_t{600}}) {
            writeFile(path, whole.substr(0, keep));
            EXPECT_THROW(ArchiveExtractor{path}, std::runtime_error)
                << "format " << int(format) << " filter " << int(filter) << " kept " << keep;
        }
    }
}

// A zip whose headers all promise 200 bytes for an entry of 100: the reader
// must fail rather than hand back 100 bytes and 100 zeros.
TEST_F(ArchiveTest, EntryShorterThanDeclaredFails) {
    const std::string path = file("short.zip");
    writeArchive(path, Format::Zip, Filter::None, {{"model.qv", std::string(100, 'x')}});
    std::string bytes = readFile(path);
    const std::pair<uint32_t, std::size_t> sizeFields[] = {
        {0x04034b50u, 22}, {0x08074b50u, 12}, {0x02014b50u, 24}};  // local header, descriptor, directory
    int patched = 0;
    // Every byte offset is tried against each record signature, and the 4-byte size field at that
    // record's offset is read. Since 100 fits in the low byte, writing 200 there makes the
    // declared size 200.
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        uint32_t signature;
        std::memcpy(&signature, &bytes[i], 4);
        for (auto [wanted, offset] : sizeFields) {
            // Offsets whose size field would run past the end of the file are skipped.
            if (i + offset + 4 > bytes.size()) continue;
            uint32_t size;
            std::memcpy(&size, &bytes[i + offset], 4);
            if (signature == wanted && size == 100) {
                bytes[i + offset] = char(200);
                ++patched;
            }
        }
    }
    // Exactly three patches means each header kind was found once and nothing else matched by
    // chance.
    ASSERT_EQ(patched, 3);
    writeFile(path, bytes);
    EXPECT_THAT([&] { ArchiveExtractor{path}; }, ThrowsMessage<std::runtime_error>(HasSubstr("wrong size")));
}

TEST_F(ArchiveTest, MemoryFormsReadEntriesInOrder) {
    writeArchive(file("a.tgz"), Format::Tar, Filter::Gzip, {{"one", "1"}, {"two", "22"}, {"empty", ""}});
    const std::string bytes = readFile(file("a.tgz"));
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());

    // `inPlace` reads `bytes` where they are, so `bytes` must outlive it; `owning` takes the
    // vector's storage by move.
    moor::ArchiveReader inPlace(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    moor::ArchiveReader owning(std::move(copy));
    for (moor::ArchiveReader* reader : {&inPlace, &owning}) {
        std::vector<std::pair<std::string, std::string>> seen;
        // ExtractNext returns a name and data pair, and an empty name marks the end of the
        // archive.
        for (auto entry = reader->ExtractNext(); !entry.first.empty(); entry = reader->ExtractNext()) {
            seen.emplace_back(entry.first, bytesToString(entry.second));
        }
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"one", "1"}, {"two", "22"}, {"empty", ""}}));
    }
    // A second close must not throw, but reading after close must.
    inPlace.close();
    inPlace.close();
    EXPECT_THROW(inPlace.ExtractNext(), std::runtime_error);
}

// 06755 gives the script set-user-id and set-group-id bits on top of rwxr-xr-x.
TEST_F(ArchiveTest, ExtractsToDiskWithoutSetIdBits) {
    const std::string root = file("root");
    std::filesystem::create_directory(root);
    writeArchive(file("x.tar"), Format::Tar, Filter::None,
                 {Entry::directory("sub"), {"sub/tool", "#!/bin/sh\n", 06755}, {"empty", ""}});
    moor::ArchiveReader reader(file("x.tar"));
    // ExtractNext(root) returns true for each entry it writes under root, so the directory, the
    // script and the empty file count 3.
    int written = 0;
    while (reader.ExtractNext(root)) ++written;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(readFile(root + "/sub/tool"), "#!/bin/sh\n");
    struct stat info;
    ASSERT_EQ(stat((root + "/sub/tool").c_str(), &info), 0);
    // The set-id bits are dropped while the owner's read, write and execute bits stay.
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
    EXPECT_EQ(info.st_mode & 0700, 0700u);
    EXPECT_TRUE(std::filesystem::exists(root + "/empty"));
}

TEST_F(ArchiveTest, ExtractionRefusesPathsOutsideTheRoot) {
    const std::string root = file("root");
    const std::string outside = file("outside");
    std::filesystem::create_directory(root);
    std::filesystem::create_directory(outside);
    struct Case {
        const char* what;
        std::vector<Entry> entries;  // the last one must be refused
    };
    // In the symbolic-link case the link itself may be extracted, and only the file written
    // through it must be refused.
    const std::vector<Case> cases = {
        {"parent", {{"../escaped", "x"}}},
        {"parent inside", {{"sub/../../escaped", "x"}}},
        {"absolute", {{outside + "/escaped", "x"}}},
        {"hard link out", {Entry::hardlink("link", "../outside/victim")}},
        {"through a symbolic link", {Entry::symlink("door", outside), {"door/escaped", "x"}}},
    };
    // The victim file shows whether the hard-link case changed anything outside the root.
    writeFile(outside + "/victim", "keep");
    for (const Case& c : cases) {
        writeArchive(file("evil.tar"), Format::Tar, Filter::None, c.entries);
        moor::ArchiveReader reader(file("evil.tar"));
        // Every entry before the last must extract, or the refusal below would not be the one
        // being checked.
        for (std::size_t i = 0; i + 1 < c.entries.size(); ++i) ASSERT_TRUE(reader.ExtractNext(root)) << c.what;
        EXPECT_THROW(reader.ExtractNext(root), std::runtime_error) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file("escaped"))) << c.what;
        EXPECT_FALSE(std::filesystem::exists(outside + "/escaped")) << c.what;
        EXPECT_EQ(readFile(outside + "/victim"), "keep") << c.what;
    }
}

// Both guards run at scope end in reverse order. The throwing one runs first, and its exception
// must neither escape its destructor nor keep the counter from running once.
TEST(ScopeExit, RunsOnceAndSwallowsExceptions) {
    int runs = 0;
    {
        moor::ScopeExit count([&runs] { ++runs; });
        moor::ScopeExit failing([] { throw std::runtime_error("dropped"); });
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
