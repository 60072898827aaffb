/*
 * Checks that each model embedded as a byte array matches its file in the models' embedded
 * directory byte for byte and starts on a 16-byte boundary, and that each text parameter file ends
 * with a zero byte just past its length; the lengths of two binary models are also pinned.
 */
#include "models/embedded_models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/paths.h"

namespace {

// Reads the whole file as raw bytes; a missing file yields an empty vector, which the test rejects
// before comparing.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// text marks the arrays whose byte at index len must be zero; only those are read past their
// length.
struct Embedded {
    const char* file;
    const unsigned char* data;
    uint32_t len;
    bool text;
};

TEST(EmbeddedModels, MatchTheFilesByteForByte) {
    const Embedded items[] = {
        {"mnet.25-opt.param", reinterpret_cast<const unsigned char*>(mnet_25_opt_param), mnet_25_opt_param_len, true},
        {"mnet.25-opt.bin", mnet_25_opt_bin, mnet_25_opt_bin_len, false},
        {"mobilefacenet.param", reinterpret_cast<const unsigned char*>(mobilefacenet_param), mobilefacenet_param_len,
         true},
        {"mobilefacenet.bin", mobilefacenet_bin, mobilefacenet_bin_len, false},
        {"glasses.param", reinterpret_cast<const unsigned char*>(glasses_param), glasses_param_len, true},
        {"glasses.bin", glasses_bin, glasses_bin_len, false},
        {"projection_250x512.tiff", pca_250d_tiff, pca_250d_tiff_len, false},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.file);
        const auto expected = readFile(qvtest::joinPath(qvtest::modelsDir(), "embedded", item.file));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(item.len, expected.size());
        EXPECT_EQ(0, std::memcmp(item.data, expected.data(), expected.size()));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(item.data) % 16);
        if (item.text) {
            EXPECT_EQ(0, item.data[item.len]);
        }
    }
    EXPECT_EQ(853632u, mnet_25_opt_bin_len);
    EXPECT_EQ(4091592u, mobilefacenet_bin_len);
}

}  // namespace
