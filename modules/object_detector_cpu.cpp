/*
 * Finds objects in an RGB image with a three-head anchor network. The image is scaled so its
 * longer side equals the target size, padded with the value 114 up to multiples of 64, scaled to
 * 0..1 and run. Each head's cells are decoded into candidate boxes, and all candidates are sorted
 * by confidence and greedily suppressed by overlap. The survivors are mapped back to clamped image
 * pixels. The sort and suppression helpers are static and keep no state; the target size is chosen
 * from the model option at construction.
 */
#include "modules/object_detector_cpu.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "sdk/image.h"
#include "util/engine.h"

namespace Qelvaris {

namespace {

constexpr uint32_t kMaxThreads = 8;
// Each padded side becomes a multiple of 64, which is itself a multiple of every head stride 8, 16
// and 32.
constexpr int kPadMultiple = 64;
constexpr float kPadValue = 114.f;

constexpr int kAnchorsPerHead = 3;

struct Head {
    const char* blob;
    int stride;
    float anchors[2 * kAnchorsPerHead];  // (width, height) of each anchor in input pixels
};

// Listed in the order of the outputs that detectObjects requests, so its k-th output blob pairs
// with the k-th entry here.
const Head kHeads[] = {
    {"out0", 8, {12.f, 16.f, 19.f, 36.f, 40.f, 28.f}},
    {"out1", 16, {36.f, 75.f, 76.f, 55.f, 72.f, 146.f}},
    {"out2", 32, {142.f, 110.f, 192.f, 243.f, 459.f, 401.f}},
};

inline float sigmoid(float v) { return 1.f / (1.f + std::exp(-v)); }

// Distance from `size` up to the next multiple of kPadMultiple.
inline int padding(int size) { return (size + kPadMultiple - 1) / kPadMultiple * kPadMultiple - size; }

using Object = ObjectDetectorCPU::Object;

// Quicksort partition step around the middle element's prob: afterwards
// everything left of i is >= the pivot and everything right of j is <= it.
std::pair<int, int> partitionDescending(std::vector<Object>& objects, int left, int right) {
    int i = left;
    int j = right;
    const float pivot = objects[(left + right) / 2].prob;
    // Hoare-style scan: elements equal to the pivot stop both scans and may land on either side,
    // so the resulting order of equal probs is not stable.
    while (i <= j) {
        while (objects[i].prob > pivot) {
            ++i;
        }
        while (objects[j].prob < pivot) {
            --j;
        }
        if (i <= j) {
            std::swap(objects[i], objects[j]);
            ++i;
            --j;
        }
    }
    return {i, j};
}

// Recurses only into sides with more than one element; depth depends on how evenly the pivots
// split and in the worst case grows linearly with the list length.
void sortDescending(std::vector<Object>& objects, int left, int right) {
    const auto [i, j] = partitionDescending(objects, left, right);
    if (left < j) {
        sortDescending(objects, left, j);
    }
    if (i < right) {
        sortDescending(objects, i, right);
    }
}

}  // namespace

ObjectDetectorCPU::ObjectDetectorCPU(const ConfigurationOptions& options, const InternalConfig& config,
                                     const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_network(Util::Engine::loadNetwork(options.models_path, OBJECT_DETECTOR_V2_CPU_MODEL_NAME,
                                          OBJECT_DETECTOR_V2_CPU_DOWNLOAD_NAME, Util::Engine::PlainPair::Try,
                                          kMaxThreads, config.numThreads, m_logger)) {
    // ACCURATE uses a 1280-pixel longer side and any other model option 640, so the header's
    // default of 1280 is always overwritten here.
    m_targetSize = options.obj_model == ObjectDetectionModel::ACCURATE ? 1280 : 640;
}

ErrorCode ObjectDetectorCPU::detectObjects(const std::shared_ptr<Image>& image, std::vector<BoundingBox>& boxes) {
    // Cleared first, so every return path, failure included, leaves no stale boxes.
    boxes.clear();
    if (!image || !image->getData() || image->getWidth() == 0 || image->getHeight() == 0) {
        m_logger->error("Unable to detect objects: the image holds no pixels");
        return ErrorCode::FAILED;
    }
    const int w = static_cast<int>(image->getWidth());
    const int h = static_cast<int>(image->getHeight());

    // Longer side to the target size, shorter side scaled alike.
    float scale;
    int scaledW;
    int scaledH;
    // Example: 1920x1080 at target 640 gives scale 1/3, scaledW 640 and scaledH 360. A square
    // image takes the else branch with the same result.
    if (w > h) {
        scale = static_cast<float>(m_targetSize) / static_cast<float>(w);
        scaledW = m_targetSize;
        scaledH = static_cast<int>(static_cast<float>(h) * scale);
    } else {
        scale = static_cast<float>(m_targetSize) / static_cast<float>(h);
        scaledH = m_targetSize;
        scaledW = static_cast<int>(static_cast<float>(w) * scale);
    }
    if (scaledW < 1 || scaledH < 1) {
        // Too thin to keep a single pixel at the network's scale: nothing to find.
        m_logger->debug("Object detection skipped: a {}x{} image has no pixels at the network's scale", w, h);
        return ErrorCode::NO_ERROR;
    }

    // A stride of 0 means tightly packed rows, three bytes per pixel.
    const int rowBytes = image->getStride() != 0 ? static_cast<int>(image->getStride()) : w * 3;
    const ncnn::Mat scaled =
        Util::networkInput({image->getData(), ncnn::Mat::PIXEL_RGB, w, h, rowBytes, scaledW, scaledH});
    // For 640x360, wpad is 0 and hpad is 24 (360 up to 384), so 12 padded rows go on top and 12
    // below; an odd pad puts the extra row or column at the bottom or right.
    const int wpad = padding(scaledW);
    const int hpad = padding(scaledH);
    const int left = wpad / 2;
    const int top = hpad / 2;
    // The border copy uses the network's options but takes its thread count from the loaded
    // network.
    ncnn::Option borderOption = m_network.net().opt;
    borderOption.num_threads = static_cast<int>(m_network.threads());
    ncnn::Mat input;
    ncnn::copy_make_border(scaled, input, top, hpad - top, left, wpad - left, ncnn::BORDER_CONSTANT, kPadValue,
                           borderOption);
    // No mean is subtracted; each channel is multiplied by 1/255, so the pad value 114 becomes
    // about 0.447.
    input.substract_mean_normalize(nullptr, m_normValues);

    std::vector<Util::NetworkOutput> outputs;
    for (const Head& head : kHeads) outputs.push_back({head.blob});
    std::vector<ncnn::Mat> heads;
    const std::string problem = m_network.run({{"in0", input}}, outputs, heads);
    // A network failure throws instead of returning FAILED, unlike an image without pixels.
    if (!problem.empty()) throw std::runtime_error("The object detection network failed: " + problem);

    std::vector<Object> candidates;
    for (size_t k = 0; k < std::size(kHeads); ++k) {
        const Head& head = kHeads[k];
        const ncnn::Mat& out = heads[k];
        // Each head holds 3 anchors × (4 box + 1 objectness + classes) channels: 255 channels give
        // 85 - 5 = 80 classes.
        const int numClasses = out.c / kAnchorsPerHead - 5;
        if (numClasses > NUM_OBJECT_LABELS) {
            throw std::runtime_error("The object detection network gives " + std::to_string(numClasses) +
                                     " classes, but only " + std::to_string(NUM_OBJECT_LABELS) +
                                     " object labels are known");
        }
        ncnn::Mat anchors(2 * kAnchorsPerHead);
        std::copy(std::begin(head.anchors), std::end(head.anchors), static_cast<float*>(anchors.data));
        std::vector<Object> proposals;
        // Candidates from all heads are pooled before sorting, so suppression also acts across
        // scales.
        generate_proposals(anchors, head.stride, input, out, m_probThreshold, proposals);
        candidates.insert(candidates.end(), proposals.begin(), proposals.end());
    }

    qsort_descent_inplace(candidates);
    std::vector<int> picked;
    // Suppression compares boxes in padded-input pixels; they are mapped back to the image only
    // afterwards.
    nms_sorted_bboxes(candidates, picked, m_nmsThreshold);

    const float inv = 1.f / scale;
    const float maxX = static_cast<float>(w - 1);
    const float maxY = static_cast<float>(h - 1);
    const auto clamp = [](float v, float hi) { return std::max(std::min(v, hi), 0.f); };
    boxes.resize(picked.size());
    for (size_t n = 0; n < picked.size(); ++n) {
        const Object& obj = candidates[picked[n]];
        // Undoes the letterbox by subtracting the pad offset, then dividing by scale: with left 0
        // and scale 1/3, x 100 maps to 300. Edges beyond the image clamp to 0..w-1, so a width or
        // height can shrink to 0.
        const float x0 = clamp((obj.x - static_cast<float>(left)) * inv, maxX);
        const float y0 = clamp((obj.y - static_cast<float>(top)) * inv, maxY);
        const float x1 = clamp((obj.x + obj.width - static_cast<float>(left)) * inv, maxX);
        const float y1 = clamp((obj.y + obj.height - static_cast<float>(top)) * inv, maxY);
        BoundingBox& box = boxes[n];
        // The class index is below numClasses, which the check above keeps at most
        // NUM_OBJECT_LABELS, so the cast always yields a known label.
        box.label = static_cast<ObjectLabel>(obj.label);
        box.probability = obj.prob;
        box.top_left = Point<float>(x0, y0);
        box.width = x1 - x0;
        box.height = y1 - y0;
    }
    return ErrorCode::NO_ERROR;
}

void ObjectDetectorCPU::generate_proposals(const ncnn::Mat& anchors, int stride, const ncnn::Mat& /*input*/,
                                           const ncnn::Mat& head, float probThreshold, std::vector<Object>& objects) {
    // Anchors come as (w, h) pairs, so 6 floats mean 3 anchors.
    const int numAnchors = anchors.w / 2;
    const int width = head.w;
    const int height = head.h;
    if (numAnchors < 1 || width < 1 || height < 1) {
        return;
    }
    const int numClasses = head.c / numAnchors - 5;
    if (numClasses < 0) {
        return;  // not even the box and objectness channels of every anchor
    }
    const float* data = static_cast<const float*>(head.data);
    const size_t cstep = head.cstep;
    const float* anchorSizes = static_cast<const float*>(anchors.data);

    for (int q = 0; q < numAnchors; ++q) {
        const float anchorW = anchorSizes[q * 2];
        const float anchorH = anchorSizes[q * 2 + 1];
        // Each anchor owns a block of 5 + numClasses channels, each cstep floats apart: channels
        // 0..3 hold box offsets, 4 holds objectness, and the rest hold one logit per class.
        const float* channel = data + static_cast<size_t>(q) * (5 + numClasses) * cstep;
        for (int i = 0; i < height; ++i) {
            for (int j = 0; j < width; ++j) {
                const size_t cell = static_cast<size_t>(i) * width + j;
                // The class factor is at most 1, so a weak objectness settles the cell.
                const float objectness = sigmoid(channel[4 * cstep + cell]);
                if (objectness < probThreshold) {
                    continue;
                }
                int classIndex = 0;
                float classScore = -std::numeric_limits<float>::max();
                // Argmax over raw logits: sigmoid is increasing, so this picks the same class as
                // an argmax over probabilities, and ties keep the lower index.
                for (int k = 0; k < numClasses; ++k) {
                    const float score = channel[(5 + k) * cstep + cell];
                    if (score > classScore) {
                        classIndex = k;
                        classScore = score;
                    }
                }
                const float confidence = objectness * sigmoid(classScore);
                if (confidence < probThreshold) {
                    continue;
                }
                // The centre offset 2·sigmoid − 0.5 ranges from half a cell before to 1.5 cells
                // after the cell's corner. dx 0.5 puts cx at (j + 0.5)·stride, the cell centre; at
                // stride 8 and j 10 that is 84.
                const float dx = sigmoid(channel[cell]);
                const float dy = sigmoid(channel[cstep + cell]);
                // The size factor (2·sigmoid)² spans 0 to 4 times the anchor. A raw value of 0
                // gives factor 1, so pw equals anchorW, e.g. 12 for the first stride-8 anchor.
                const double dw = 2.0 * sigmoid(channel[2 * cstep + cell]);
                const double dh = 2.0 * sigmoid(channel[3 * cstep + cell]);
                const float cx = (static_cast<float>(j) - 0.5f + 2.f * dx) * static_cast<float>(stride);
                const float cy = (static_cast<float>(i) - 0.5f + 2.f * dy) * static_cast<float>(stride);
                const float pw = static_cast<float>(dw * dw * anchorW);
                const float ph = static_cast<float>(dh * dh * anchorH);
                const float x0 = cx - pw * 0.5f;
                const float x1 = cx + pw * 0.5f;
                const float y0 = cy - ph * 0.5f;
                const float y1 = cy + ph * 0.5f;
                // Stored as corner plus size in padded-input pixels, the form nms_sorted_bboxes
                // and detectObjects read.
                objects.push_back(Object{x0, y0, x1 - x0, y1 - y0, classIndex, confidence});
            }
        }
    }
}

void ObjectDetectorCPU::qsort_descent_inplace(std::vector<Object>& objects) {
    // An empty list is skipped because right would be -1 and the partition would index an empty
    // vector.
    if (!objects.empty()) {
        qsort_descent_inplace(objects, 0, static_cast<int>(objects.size()) - 1);
    }
}

void ObjectDetectorCPU::qsort_descent_inplace(std::vector<Object>& objects, int left, int right) {
    sortDescending(objects, left, right);
}

void ObjectDetectorCPU::nms_sorted_bboxes(const std::vector<Object>& objects, std::vector<int>& picked,
                                          float nmsThreshold) {
    picked.clear();
    const size_t n = objects.size();
    std::vector<float> areas(n);
    for (size_t k = 0; k < n; ++k) {
        areas[k] = objects[k].width * objects[k].height;
    }
    // Each candidate is tested against every box kept so far, up to n × kept overlap checks;
    // earlier, higher-prob boxes always win.
    for (size_t a = 0; a < n; ++a) {
        const Object& oa = objects[a];
        bool keep = true;
        for (int b : picked) {
            const Object& ob = objects[b];
            const float overlapW = std::min(oa.x + oa.width, ob.x + ob.width) - std::max(oa.x, ob.x);
            const float overlapH = std::min(oa.y + oa.height, ob.y + ob.height) - std::max(oa.y, ob.y);
            // Separated or merely touching boxes count as zero overlap.
            const float inter = (overlapW <= 0.f || overlapH <= 0.f) ? 0.f : overlapW * overlapH;
            const float unionArea = areas[a] + areas[b] - inter;
            // IoU example: two 10x10 boxes overlapping by 5x10 give 50 / 150 ≈ 0.33, below the
            // 0.45 the detector passes, so both are kept.
            if (inter / unionArea > nmsThreshold) {
                keep = false;
            }
        }
        if (keep) {
            picked.push_back(static_cast<int>(a));
        }
    }
}

}  // namespace Qelvaris
