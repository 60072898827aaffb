// Pixel conversion into a network input, against OpenCV doing the same work
// in the same run: a 640x480 RGB frame to planar floats (blobFromImage), and
// a 1600x1200 frame resized bilinearly to 640x480 and converted (resize plus
// blobFromImage). Cases are interleaved round by round; each figure is the
// median over all rounds.
//
//   pixel_bench [ROUNDS]
// One line per case: "<case> median_ms=<x> min_ms=<y>", then the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "nn/mat.h"

namespace {

cv::Mat pattern(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    uint32_t s = 12345;
    for (int y = 0; y < h; y++) {
        unsigned char* p = m.ptr<unsigned char>(y);
        for (int i = 0; i < w * 3; i++) {
            s = s * 1103515245u + 12345u;
            p[i] = static_cast<unsigned char>((s >> 8) % 256);
        }
    }
    return m;
}

struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<double> ms;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    cv::setNumThreads(1);  // the runtime converts on the calling thread
    const cv::Mat frame = pattern(640, 480), large = pattern(1600, 1200);
    ncnn::Mat sink;
    cv::Mat blob, resized;
    std::vector<Case> cases = {
        {"from_pixels_640x480", [&] { sink = ncnn::Mat::from_pixels(frame.data, ncnn::Mat::PIXEL_RGB, 640, 480); }, {}},
        {"opencv_blobFromImage_640x480", [&] { blob = cv::dnn::blobFromImage(frame); }, {}},
        {"from_pixels_resize_1600x1200_to_640x480",
         [&] { sink = ncnn::Mat::from_pixels_resize(large.data, ncnn::Mat::PIXEL_RGB, 1600, 1200, 640, 480); },
         {}},
        {"opencv_resize_blobFromImage_1600x1200_to_640x480",
         [&] {
             cv::resize(large, resized, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
             blob = cv::dnn::blobFromImage(resized);
         },
         {}},
        {"to_pixels_640x480",
         [&] {
             static std::vector<unsigned char> out(640 * 480 * 3);
             sink.to_pixels(out.data(), ncnn::Mat::PIXEL_RGB);
         },
         {}},
    };
    for (int r = 0; r <= rounds; r++)
        for (Case& c : cases) {
            const auto t0 = std::chrono::steady_clock::now();
            c.run();
            const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (r > 0) c.ms.push_back(t);  // the first round warms up
        }
    for (const Case& c : cases)
        std::printf("%s median_ms=%.3f min_ms=%.3f\n", c.name.c_str(), median(c.ms),
                    *std::min_element(c.ms.begin(), c.ms.end()));
    std::printf("ratio from_pixels/blobFromImage=%.2f\n", median(cases[0].ms) / median(cases[1].ms));
    std::printf("ratio from_pixels_resize/(resize+blobFromImage)=%.2f\n", median(cases[2].ms) / median(cases[3].ms));
    return 0;
}
