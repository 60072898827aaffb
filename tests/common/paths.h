// Where the tests find the networks, the photographs and the built programs,
// how they join paths below them, and scratch folders removed after use.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qvtest {

// The folder in environment variable `variable` (ctest sets it), else `compiledIn`, the build's own setting, so a
// test started by hand reads the same files.
inline std::string folderFrom(const char* variable, const char* compiledIn) {
    const char* value = std::getenv(variable);
    return value && *value ? std::string(value) : std::string(compiledIn);
}

inline std::string modelsDir() { return folderFrom("QV_MODELS_DIR", QV_MODELS_DIR); }
inline std::string dataDir() { return folderFrom("QV_DATA_DIR", QV_DATA_DIR); }
inline std::string binDir() { return folderFrom("QV_BIN_DIR", QV_BIN_DIR); }

// `path` and the parts below it, with one '/' between each (a part's own trailing '/' is kept).
template <class... Parts>
std::string joinPath(std::string path, const Parts&... parts) {
    const auto append = [&path](const std::string& part) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
    };
    (append(parts), ...);
    return path;
}

inline std::string modelsPath(const std::string& relative) { return joinPath(modelsDir(), relative); }
inline std::string dataPath(const std::string& relative) { return joinPath(dataDir(), relative); }
inline std::string binPath(const std::string& relative) { return joinPath(binDir(), relative); }

// A fresh folder under the system's temporary directory, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path() const { return dir.string(); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

  private:
    std::filesystem::path dir;
};

}  // namespace qvtest
