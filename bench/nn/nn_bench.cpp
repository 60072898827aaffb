// Single-image inference time of the compiled-in face detector (640x480)
// and recogniser (112x112) at 1 and 4 threads: median of repeated runs.
//
//   nn_bench [REPEATS] [THREADS...]      (defaults: 30, threads 1 and 4)
// One line per case: "<network> threads=<n> median_ms=<x> min_ms=<y>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/embedded_models.h"
#include "nn/net.h"

namespace {

// One network to time: its embedded param text and weights, its input width and height, and the
// output blobs each run must compute.
struct Case {
    const char* name;
    const char* param;
    const unsigned char* bin;
    int w, h;
    std::vector<const char*> outputs;
};

// Same pseudo-random 0..255 pattern as the ONNX Runtime timing script.
ncnn::Mat seeded_input(int w, int h) {
    // Three channels, each of w*h floats, filled one channel after another.
    ncnn::Mat m(w, h, 3);
    // The fixed seed makes every run and every case see the same input. Taking (s >> 8) % 256
    // skips the weak low bits and keeps each value in 0..255.
    uint32_t s = 12345;
    for (int q = 0; q < 3; q++) {
        float* p = m.channel(q);
        for (int i = 0; i < w * h; i++) {
            s = s * 1103515245u + 12345u;
            p[i] = static_cast<float>((s >> 8) % 256);
        }
    }
    return m;
}

void run_case(const Case& c, int threads, int repeats) {
    ncnn::Net net;
    // load_param_mem reports success with 0, while load_model reports failure with 0. Either
    // failure ends the program.
    if (net.load_param_mem(c.param) != 0 || net.load_model(c.bin) == 0) {
        std::fprintf(stderr, "cannot load %s\n", c.name);
        std::exit(1);
    }
    const ncnn::Mat input = seeded_input(c.w, c.h);
    std::vector<double> ms;
    for (int r = 0; r <= repeats; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        // The extractor is created inside the timed span, so each figure includes setting it up.
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(threads);
        ex.input("data", input);
        for (const char* out : c.outputs) {
            ncnn::Mat m;
            if (ex.extract(out, m) != 0) {
                std::fprintf(stderr, "cannot compute %s\n", out);
                std::exit(1);
            }
        }
        const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r > 0) ms.push_back(t);  // the first run warms up
    }
    std::sort(ms.begin(), ms.end());
    // Needs at least one timed run, which main guarantees. With 30 repeats, index 15 is the upper
    // median and ms[0] is the fastest run.
    std::printf("%s threads=%d median_ms=%.3f min_ms=%.3f\n", c.name, threads, ms[ms.size() / 2], ms[0]);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A missing or non-numeric count falls back to 30 when absent, or is raised to 1, so there is
    // always a run to take a median of.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::vector<int> threads;
    for (int i = 2; i < argc; i++) threads.push_back(std::max(1, std::atoi(argv[i])));
    if (threads.empty()) threads = {1, 4};
    std::vector<const char*> detector_outputs;
    static const std::string kinds[] = {"face_rpn_cls_prob_reshape_stride", "face_rpn_bbox_pred_stride",
                                        "face_rpn_landmark_pred_stride"};
    // All nine names, such as "face_rpn_bbox_pred_stride16", are built before any c_str pointer is
    // taken. Growing the vector afterwards could move the strings. It is static so the pointers
    // stay valid.
    static std::vector<std::string> names;
    for (int stride : {32, 16, 8})
        for (const std::string& k : kinds) names.push_back(k + std::to_string(stride));
    for (const std::string& n : names) detector_outputs.push_back(n.c_str());
    const Case cases[] = {
        {"retinaface_mnet025_640x480", mnet_25_opt_param, mnet_25_opt_bin, 640, 480, detector_outputs},
        {"mobilefacenet_112x112", mobilefacenet_param, mobilefacenet_bin, 112, 112, {"fc1"}},
    };
    // Every network runs at one thread count before the next thread count starts.
    for (int t : threads)
        for (const Case& c : cases) run_case(c, t, repeats);
    return 0;
}
