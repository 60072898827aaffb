// The face road through the SDK's native interface, stage by stage, per
// photograph: decode (image file to an image), preparation (the pixels
// resized and normalised into the detector's and the recogniser's inputs),
// detection (the largest face, less its preparation), alignment (the chip)
// and extraction (the faceprint, less its preparation). The runtime's
// threads come from OMP_NUM_THREADS, as for the SDK.
//
//   face_road_stages MODELS_DIR REPEATS PHOTO...
// Prints one line "<stage> <median ms per photograph>" per stage and the
// total; bench/python/face_road_threads.py runs it beside the same road
// through Python.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/face_detector_cpu_retinaface_ncnn.h"
#include "sdk/facechip.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"
#include "util/loaded_network.h"

using namespace Qelvaris;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: face_road_stages MODELS_DIR REPEATS PHOTO...\n");
        return 2;
    }
    ConfigurationOptions options;
    options.models_path = argv[1];
    options.dbms = DatabaseManagementSystem::NONE;
    const int repeats = std::max(1, std::atoi(argv[2]));
    const std::vector<std::string> photos(argv + 3, argv + argc);
    SDK sdk(options);

    enum { kDecode, kPreparation, kDetection, kAlignment, kExtraction, kTotal, kStages };
    const char* names[kStages] = {"decode", "preparation", "detection", "alignment", "extraction", "total"};
    std::vector<double> times[kStages];
    for (int r = 0; r <= repeats; r++) {  // the first pass warms up
        double sums[kStages] = {};
        for (const std::string& path : photos) {
            const Clock::time_point t0 = Clock::now();
            std::shared_ptr<Image> image;
            if (sdk.preprocessImage(path, image) != ErrorCode::NO_ERROR) return 1;
            sums[kDecode] += ms_since(t0);

            // the detector's own input: the same geometry and conversion
            Clock::time_point t = Clock::now();
            const int cols = static_cast<int>(image->getWidth()), rows = static_cast<int>(image->getHeight());
            const auto geometry =
                FaceDetectorCPURetinafaceNCNN::inputGeometry(rows, cols, options.smallest_face_height);
            const ncnn::Mat detector_input = Util::networkInput(
                {image->getData(), ncnn::Mat::PIXEL_RGB, cols, rows, 0, geometry.width, geometry.height});
            const double detector_preparation = ms_since(t);

            t = Clock::now();
            FaceBoxAndLandmarks face;
            bool found = false;
            sdk.detectLargestFace(image, face, found);
            sums[kDetection] += ms_since(t) - detector_preparation;
            if (found) {
                t = Clock::now();
                std::shared_ptr<Facechip> chip;
                sdk.extractAlignedFace(image, face, chip, 0, 0, 0, 0, 1.f);
                sums[kAlignment] += ms_since(t);

                t = Clock::now();
                const ncnn::Mat chip_input =
                    Util::networkInput({chip->getData(), ncnn::Mat::PIXEL_RGB, static_cast<int>(chip->getWidth()),
                                        static_cast<int>(chip->getHeight())});
                const double chip_preparation = ms_since(t);
                sums[kPreparation] += detector_preparation + chip_preparation;

                t = Clock::now();
                Faceprint faceprint;
                if (sdk.getFaceFeatureVector(chip, faceprint) != ErrorCode::NO_ERROR) return 1;
                sums[kExtraction] += ms_since(t) - chip_preparation;
            } else {
                sums[kPreparation] += detector_preparation;
            }
        }
        if (r == 0) continue;
        // the stages' sum: the wall time also holds the preparation timed
        // twice (on its own and inside the SDK's calls)
        for (int s = 0; s < kTotal; s++) sums[kTotal] += sums[s];
        for (int s = 0; s < kStages; s++) times[s].push_back(sums[s] / static_cast<double>(photos.size()));
    }
    for (int s = 0; s < kStages; s++) std::printf("%s %.3f\n", names[s], median(times[s]));
    return 0;
}
