// Archives written through libarchive for the archive and loading tests, and
// a scratch directory removed when the test ends.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/paths.h"

namespace qvtest {

enum class Format { Tar, Zip };
// The dictionary compressors at their lightest level: a dictionary of 1 MiB.
enum class Filter { None, Gzip, Xz, Lzma, Lzip };

// The public constructor makes regular files; directories and links come from the factory
// functions, through a private constructor that leaves data empty.
struct Entry {
    enum class Kind { File, Directory, Symlink, Hardlink };

    Entry(std::string name, std::string data, mode_t perm = 0644)
        : name(std::move(name)), data(std::move(data)), perm(perm) {}
    // Directories get 0755, symbolic links 0777 and hard links 0644.
    static Entry directory(std::string name) { return Entry(std::move(name), Kind::Directory, "", 0755); }
    static Entry symlink(std::string name, std::string target) {
        return Entry(std::move(name), Kind::Symlink, std::move(target), 0777);
    }
    static Entry hardlink(std::string name, std::string target) {
        return Entry(std::move(name), Kind::Hardlink, std::move(target), 0644);
    }

    std::string name;
    std::string data;
    Kind kind = Kind::File;
    std::string link;  // target of a symbolic or hard link
    // Permission bits as written to the header, set-id bits included.
    mode_t perm;

  private:
    Entry(std::string name, Kind kind, std::string link, mode_t perm)
        : name(std::move(name)), kind(kind), link(std::move(link)), perm(perm) {}
};

// Only opening the file is checked, throwing libarchive's message; results of header, data and
// close calls are ignored.
inline void writeArchive(const std::string& path, Format format, Filter filter, const std::vector<Entry>& entries) {
    archive* writer = archive_write_new();
    if (format == Format::Tar) {
        archive_write_set_format_pax_restricted(writer);
    } else {
        archive_write_set_format_zip(writer);
    }
    if (filter == Filter::Gzip) archive_write_add_filter_gzip(writer);
    if (filter == Filter::Xz) archive_write_add_filter_xz(writer);
    if (filter == Filter::Lzma) archive_write_add_filter_lzma(writer);
    if (filter == Filter::Lzip) archive_write_add_filter_lzip(writer);
    // This relies on declaration order: Xz, Lzma and Lzip come after Gzip, so only the dictionary
    // compressors are set to level 1.
    if (filter >= Filter::Xz) archive_write_set_filter_option(writer, nullptr, "compression-level", "1");
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer));
    }
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.perm);
        // The size starts at 0 so directories and links carry no data; only regular files get
        // their data length.
        archive_entry_set_size(entry, 0);
        switch (e.kind) {
            case Entry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case Entry::Kind::Hardlink:
                // A hard link goes out as a regular entry with a link target and a size of 0.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (!e.data.empty()) archive_write_data(writer, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

inline std::string bytesToString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
    // The temporary stream truncates the file, writes and closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << data;
}

class ScratchDirectory : public ::testing::Test {
  protected:
    std::string file(const std::string& name) const { return scratch.file(name); }

    qvtest::TempDir scratch;
    // Members are initialized in declaration order, so `scratch` exists before its path is taken
    // for `dir`.
    std::string dir = scratch.path();
};

}  // namespace qvtest
