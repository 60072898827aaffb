// Helpers shared by the inference runtime tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "nn/net.h"
#include "tests/common/paths.h"
#include "tests/common/tiny_network.h"

namespace qvtest {

inline std::string models_dir() { return modelsDir(); }

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> bytes;
    std::vector<char> block(size_t{1} << 16);  // (by blocks: character by character is slow in unoptimised code)
    while (f.read(block.data(), static_cast<std::streamsize>(block.size())), f.gcount() > 0)
        bytes.insert(bytes.end(), block.data(), block.data() + f.gcount());
    return bytes;
}

inline std::vector<float> read_floats(const std::string& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Values of a Mat in plane order, without the channel padding.
inline std::vector<float> plane_values(const ncnn::Mat& m) {
    std::vector<float> v;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        const float* p = m.channel(q);
        v.insert(v.end(), p, p + plane);
    }
    return v;
}

// Mat of shape (c, h, w) (fewer entries: lower rank) filled from plane-order values.
inline ncnn::Mat make_mat(const std::vector<int>& shape, const std::vector<float>& values) {
    ncnn::Mat m;
    if (shape.size() == 1) m.create(shape[0]);
    if (shape.size() == 2) m.create(shape[1], shape[0]);
    if (shape.size() == 3) m.create(shape[2], shape[1], shape[0]);
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) std::memcpy(m.channel(q).data, values.data() + plane * q, plane * sizeof(float));
    return m;
}

// Deterministic pseudo-random values in [lo, hi).
inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = lo + (hi - lo) * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    }
    return v;
}

// Largest element-wise error relative to the tolerance max(abs_tol, rel_tol * |ref|);
// at most 1 when every element is within tolerance.
inline double tolerance_ratio(const std::vector<float>& got, const std::vector<float>& ref, double abs_tol,
                              double rel_tol) {
    double worst = got.size() == ref.size() ? 0.0 : 1e30;
    for (size_t i = 0; i < got.size() && i < ref.size(); i++) {
        // the same value, an infinity included, or NaN for NaN
        if (got[i] == ref[i] || (std::isnan(got[i]) && std::isnan(ref[i]))) continue;
        const double tol = std::max(abs_tol, rel_tol * std::abs(ref[i]));
        const double err = std::abs(static_cast<double>(got[i]) - ref[i]);
        worst = std::max(worst, std::isfinite(err) ? err / tol : 1e30);
    }
    return worst;
}

// Entries of an uncompressed tar archive (name -> bytes).
inline std::vector<std::pair<std::string, std::vector<unsigned char>>> read_tar(const std::string& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> entries;
    size_t pos = 0;
    while (pos + 512 <= bytes.size() && bytes[pos] != 0) {
        const std::string name(reinterpret_cast<const char*>(&bytes[pos]),
                               strnlen(reinterpret_cast<const char*>(&bytes[pos]), 100));
        const size_t size = std::stoul(std::string(reinterpret_cast<const char*>(&bytes[pos + 124]), 12), nullptr, 8);
        const size_t start = pos + 512;
        if (start + size > bytes.size()) break;
        entries.emplace_back(name, std::vector<unsigned char>(bytes.begin() + start, bytes.begin() + start + size));
        pos = start + (size + 511) / 512 * 512;
    }
    return entries;
}

struct InputSpec {
    const char* name;
    int c, h, w;
};

// One shipped network and inputs of a size it runs at.
struct NetworkCase {
    const char* label;
    const char* param;    // relative to the models folder
    const char* weights;  // empty: both come from the archive in `param`
    std::vector<InputSpec> inputs;
};

inline void PrintTo(const NetworkCase& nc, std::ostream* os) { *os << nc.param; }

// Every network of embedded/, sdk/ (pairs and plain archives) and extra/.
inline const std::vector<NetworkCase>& shipped_networks() {
    static const std::vector<NetworkCase> cases = {
        {"glasses", "embedded/glasses.param", "embedded/glasses.bin", {{"data", 1, 50, 112}}},
        {"detector", "embedded/mnet.25-opt.param", "embedded/mnet.25-opt.bin", {{"data", 3, 96, 128}}},
        {"recognizer", "embedded/mobilefacenet.param", "embedded/mobilefacenet.bin", {{"data", 3, 112, 112}}},
        {"orientation",
         "sdk/face_orientation_detector_cpu_v1.params",
         "sdk/face_orientation_detector_cpu_v1.bin",
         {{"input", 3, 160, 160}}},
        {"recognizer_lite_v2",
         "sdk/face_recognition_cpu_lite_v2.params",
         "sdk/face_recognition_cpu_lite_v2.bin",
         {{"input.1", 3, 112, 112}}},
        {"recognizer_v4",
         "sdk/face_recognition_cpu_v4.params",
         "sdk/face_recognition_cpu_v4.bin",
         {{"data", 3, 112, 112}}},
        {"recognizer_v5",
         "sdk/face_recognition_cpu_v5.params",
         "sdk/face_recognition_cpu_v5.bin",
         {{"data", 3, 112, 112}}},
        {"recognizer_v6",
         "sdk/face_recognition_cpu_v6.params",
         "sdk/face_recognition_cpu_v6.bin",
         {{"input", 3, 112, 112}}},
        {"mask", "sdk/mask_detector_cpu_v3.params", "sdk/mask_detector_cpu_v3.bin", {{"input", 3, 112, 112}}},
        {"objects", "sdk/object_detector_cpu_v2.params", "sdk/object_detector_cpu_v2.bin", {{"in0", 3, 128, 192}}},
        {"blink", "sdk/blink_detector_v1.qelvaris", "", {{"/input_31", 1, 26, 34}}},
        {"pose", "sdk/body_pose_estimator_v1.qelvaris", "", {{"data", 3, 256, 192}}},
        {"landmarks", "sdk/face_landmark_detector_v2.qelvaris", "", {{"data", 3, 192, 192}}},
        {"spoof",
         "sdk/spoof_v4.qelvaris",
         "",
         {{"input_1_full_blob", 3, 224, 224}, {"input_2_face_blob", 3, 224, 224}}},
        {"squeezenet", "extra/squeezenet_v1.1.param", "extra/squeezenet_v1.1.bin", {{"data", 3, 227, 227}}},
        {"nanodet", "extra/nanodet_m.param", "extra/nanodet_m.bin", {{"input.1", 3, 320, 320}}},
        {"scrfd", "extra/scrfd_500m-opt2.param", "extra/scrfd_500m-opt2.bin", {{"input.1", 3, 160, 224}}},
    };
    return cases;
}

// Parameter text and weights of a shipped network, from its pair of files
// or its archive.
inline void read_network(const NetworkCase& nc, std::string& params, std::vector<unsigned char>& weights) {
    if (std::string(nc.weights).empty()) {
        for (auto& [name, bytes] : read_tar(models_dir() + "/" + nc.param)) {
            if (name == "params.qv") params.assign(bytes.begin(), bytes.end());
            if (name == "model.qv") weights = bytes;
        }
        params.resize(std::strlen(params.c_str()));  // the entry ends with a NUL
        return;
    }
    const std::vector<unsigned char> text = read_bytes(models_dir() + "/" + nc.param);
    params.assign(text.begin(), text.end());
    weights = read_bytes(models_dir() + "/" + nc.weights);
}

}  // namespace qvtest
