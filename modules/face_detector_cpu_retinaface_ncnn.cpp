/*
 * Runs a RetinaFace network over a rescaled copy of the image and turns its score, box and
 * landmark outputs for three strides into face boxes in image pixels. inputGeometry picks the
 * network input size so that the requested smallest face height maps onto the 16-pixel base
 * anchor. generate_anchors builds two anchors per stride, and generate_proposals decodes every
 * grid cell that reaches the score threshold. The proposals are then sorted by score, thinned by
 * greedy overlap suppression and clamped to the image. The order of STRIDES fixes both the output
 * names requested and the blob indices read back.
 */
#include "modules/face_detector_cpu_retinaface_ncnn.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "models/embedded_models.h"
#include "util/engine.h"

namespace Qelvaris {

namespace {

constexpr int ANCHOR_BASE_SIZE = 16;  // network pixels of the smallest anchor
constexpr int MIN_IMAGE_SIDE = 20;    // shorter image side below which detection is refused
constexpr int MIN_FACE_HEIGHT = 16;   // smallest face height the options may ask for
constexpr uint32_t MAX_THREADS = 4;

// For each output stride: the grid step in network pixels and the two multipliers applied to
// ANCHOR_BASE_SIZE.
struct StrideSpec {
    int stride;
    float scales[2];  // larger anchor first
};
// With the single ratio of 1 the anchors are square: 512 and 256 pixels on stride 32, 128 and 64
// on stride 16, 32 and 16 on stride 8.
constexpr StrideSpec STRIDES[] = {{32, {32.f, 16.f}}, {16, {8.f, 4.f}}, {8, {2.f, 1.f}}};

// Score threshold for proposals; any filter value not listed falls back to 0.01.
float thresholdFor(FaceDetectionFilter filter) {
    switch (filter) {
        case FaceDetectionFilter::HIGH_RECALL:
            return 0.15f;
        case FaceDetectionFilter::HIGH_PRECISION:
            return 0.89f;
        case FaceDetectionFilter::BALANCED:
            return 0.722f;
        default:
            return 0.01f;
    }
}

// Product with the image scale, formed in double and stored as float.
inline float scaled(float v, double scale) { return static_cast<float>(v * scale); }

// The three output blobs of one stride have the grid size of the score blob and the channel counts the
// decoding reads (2 anchors: 4 score, 8 box and 20 landmark channels).
bool strideBlobsUsable(ncnn::Mat const& score, ncnn::Mat const& box, ncnn::Mat const& landmark, int anchors) {
    // Each blob must match the score grid, so that one index addresses the same cell in all three
    // blobs.
    auto fits = [&](ncnn::Mat const& m, int channels) {
        return !m.empty() && m.w == score.w && m.h == score.h && m.c >= channels;
    };
    // anchors is the number of anchor rows (2 here), and generate_proposals reads channels up to
    // these counts.
    return fits(score, 2 * anchors) && fits(box, 4 * anchors) && fits(landmark, 10 * anchors);
}

}  // namespace

// dynamicFaceHeight is fixed from the raw option before the clamp below, so -1 survives as the
// dynamic marker.
FaceDetectorCPURetinafaceNCNN::FaceDetectorCPURetinafaceNCNN(ConfigurationOptions const& options,
                                                             InternalConfig const& config,
                                                             std::shared_ptr<spdlog::logger> logger)
    : smallestFaceHeight(options.smallest_face_height),
      dynamicFaceHeight(options.smallest_face_height == -1),
      network(Util::Engine::loadEmbeddedNetwork(mnet_25_opt_param, mnet_25_opt_bin, mnet_25_opt_bin_len, MAX_THREADS,
                                                config.numThreads)),
      options(options),
      logger(std::move(logger)) {
    // Values such as 0 or 10 are raised to 16 with a warning, while -1 is left alone.
    if (smallestFaceHeight < MIN_FACE_HEIGHT && !dynamicFaceHeight) {
        this->logger->warn("smallestFaceHeight must be at least 16 pixels. Using smallestFaceHeight of 16 instead");
        smallestFaceHeight = MIN_FACE_HEIGHT;
    }
    probThreshold = thresholdFor(options.fd_filter);
}

FaceDetectorCPURetinafaceNCNN::~FaceDetectorCPURetinafaceNCNN() = default;

ErrorCode FaceDetectorCPURetinafaceNCNN::detectFaces(cv::Mat const& image, std::vector<FaceBoxAndLandmarks>& faces) {
    const int rows = image.rows;
    const int cols = image.cols;
    // This check comes before the type check, so a tiny image fails without logging. It also keeps
    // inputGeometry's precondition.
    if (std::min(rows, cols) < MIN_IMAGE_SIDE) {
        return ErrorCode::FAILED;
    }
    if (image.type() != CV_8UC3) {
        logger->error("Face detection needs an 8-bit, 3-channel image");
        return ErrorCode::FAILED;
    }

    // smallestFaceHeight is -1 in dynamic mode, so no proposal is then dropped by height.
    const InputGeometry geometry = inputGeometry(rows, cols, smallestFaceHeight);
    // image.step is passed so that padded rows are read correctly, together with the target size
    // geometry.width x geometry.height.
    const ncnn::Mat input = Util::networkInput(
        {image.data, ncnn::Mat::PIXEL_RGB, cols, rows, static_cast<int>(image.step), geometry.width, geometry.height});
    // Score, box and landmark blobs of each stride, in the order of STRIDES.
    std::vector<std::string> names;
    // Builds nine names, starting with face_rpn_cls_prob_reshape_stride32. Blob 3 * s + k of
    // stride s is read back below.
    for (StrideSpec const& spec : STRIDES) {
        for (const char* head :
             {"face_rpn_cls_prob_reshape_stride", "face_rpn_bbox_pred_stride", "face_rpn_landmark_pred_stride"})
            names.push_back(head + std::to_string(spec.stride));
    }
    std::vector<Util::NetworkOutput> outputs;
    // The c_str pointers stay valid because names is not modified after this loop.
    for (std::string const& name : names) outputs.push_back({name.c_str()});
    std::vector<ncnn::Mat> blobs;
    const std::string problem = network.run({{"data", input}}, outputs, blobs);
    if (!problem.empty()) {
        logger->error("The face detection network failed: {}", problem);
        return ErrorCode::FAILED;
    }

    std::vector<FaceObject> proposals;
    // A single aspect ratio of 1, so each stride gets one square anchor per scale.
    ncnn::Mat ratios(1);
    ratios[0] = 1.f;
    for (size_t s = 0; s < std::size(STRIDES); ++s) {
        StrideSpec const& spec = STRIDES[s];
        ncnn::Mat const& score = blobs[3 * s];
        ncnn::Mat const& box = blobs[3 * s + 1];
        ncnn::Mat const& landmark = blobs[3 * s + 2];
        ncnn::Mat scales(2);
        scales[0] = spec.scales[0];
        scales[1] = spec.scales[1];
        // Rebuilt for each stride from its two scales, so anchors.h is 2.
        ncnn::Mat anchors = generate_anchors(ANCHOR_BASE_SIZE, ratios, scales);
        if (!strideBlobsUsable(score, box, landmark, anchors.h)) {
            logger->error("The face detection network gave no usable output for stride {}", spec.stride);
            return ErrorCode::FAILED;
        }
        // Proposals of all strides collect in one vector, already converted to image pixels
        // through geometry.scale.
        generate_proposals(anchors, spec.stride, score, box, landmark, probThreshold, proposals, geometry.scale,
                           static_cast<float>(smallestFaceHeight));
    }

    // The suppression below depends on this order: earlier kept boxes suppress later, lower-scored
    // ones.
    qsort_descent_inplace(proposals);
    std::vector<int> picked;
    nms_sorted_bboxes(proposals, picked, nmsThreshold);

    // Coordinates are clamped to the last pixel index, so a box partly outside the image is cut at
    // the edge and its width or height can become zero.
    const float maxX = static_cast<float>(cols - 1);
    const float maxY = static_cast<float>(rows - 1);
    auto clampX = [maxX](float x) { return std::max(std::min(x, maxX), 0.f); };
    auto clampY = [maxY](float y) { return std::max(std::min(y, maxY), 0.f); };
    faces.clear();
    faces.reserve(picked.size());
    for (int index : picked) {
        FaceObject const& obj = proposals[index];
        FaceBoxAndLandmarks face;
        face.top_left = Point<float>(clampX(obj.box.x), clampY(obj.box.y));
        face.bottom_right = Point<float>(clampX(obj.box.x + obj.box.width), clampY(obj.box.y + obj.box.height));
        // There are always five points, taken from FaceObject's fixed array.
        face.landmarks.reserve(5);
        for (cv::Point2f const& p : obj.landmarks) {
            face.landmarks.emplace_back(p.x, p.y);
        }
        face.score = obj.score;
        faces.push_back(std::move(face));
    }
    return ErrorCode::NO_ERROR;
}

// Example: 640 rows x 480 cols in dynamic mode. requested is 20, faceHeight 20, inputScale 0.8,
// the network input is 384 wide and 512 high, and scale is 1.25.
FaceDetectorCPURetinafaceNCNN::InputGeometry FaceDetectorCPURetinafaceNCNN::inputGeometry(int rows, int cols,
                                                                                          int smallestFaceHeight) {
    const int requested = smallestFaceHeight == -1 ? rows / 32 : smallestFaceHeight;
    InputGeometry geometry;
    // The lower clamp of 16 keeps inputScale at or below 1, so the input is never larger than the
    // image. The upper clamp keeps the input's shorter side at 16 or more.
    geometry.faceHeight = std::min(std::max(requested, MIN_FACE_HEIGHT), std::min(rows, cols));
    const double inputScale = 16.0 / geometry.faceHeight;
    geometry.width = static_cast<int>(cols * inputScale);
    geometry.height = static_cast<int>(rows * inputScale);
    // 0.0625 is 1/16, so scale undoes inputScale: a length in network pixels times scale gives
    // image pixels.
    geometry.scale = geometry.faceHeight * 0.0625;
    return geometry;
}

// Anchors are centred on (baseSize/2, baseSize/2). Example: base 16, ratio 1 and scale 32 give w =
// h = 16, a half-size of 256 and the row (-248, -248, 264, 264).
ncnn::Mat FaceDetectorCPURetinafaceNCNN::generate_anchors(int baseSize, ncnn::Mat const& ratios,
                                                          ncnn::Mat const& scales) {
    const int numRatios = ratios.w;
    const int numScales = scales.w;
    ncnn::Mat anchors(4, numRatios * numScales);
    const float centre = baseSize * 0.5f;
    for (int i = 0; i < numRatios; i++) {
        const float ratio = ratios[i];
        const float w = std::round(baseSize / std::sqrt(ratio));
        const float h = std::round(w * ratio);
        for (int j = 0; j < numScales; j++) {
            const float halfW = 0.5f * w * scales[j];
            const float halfH = 0.5f * h * scales[j];
            float* row = anchors.row(i * numScales + j);
            row[0] = centre - halfW;
            row[1] = centre - halfH;
            row[2] = centre + halfW;
            row[3] = centre + halfH;
        }
    }
    return anchors;
}

void FaceDetectorCPURetinafaceNCNN::generate_proposals(ncnn::Mat const& anchors, int stride, ncnn::Mat const& scoreBlob,
                                                       ncnn::Mat const& boxBlob, ncnn::Mat const& landmarkBlob,
                                                       float probThreshold, std::vector<FaceObject>& proposals,
                                                       double scale, float minFaceHeight) {
    const int gridW = scoreBlob.w;
    const int gridH = scoreBlob.h;
    const int numAnchors = anchors.h;
    for (int q = 0; q < numAnchors; q++) {
        const float* anchor = anchors.row(q);
        const float aw = anchor[2] - anchor[0];
        const float ah = anchor[3] - anchor[1];
        // The first numAnchors score channels are skipped; anchor q's score is read from channel
        // numAnchors + q.
        const float* score = scoreBlob.channel(numAnchors + q);
        const float* deltas[4];
        for (int k = 0; k < 4; k++) {
            deltas[k] = boxBlob.channel(4 * q + k);
        }
        const float* offsets[10];
        for (int k = 0; k < 10; k++) {
            offsets[k] = landmarkBlob.channel(10 * q + k);
        }

        for (int i = 0; i < gridH; i++) {
            // The anchor moves by stride network pixels for each grid cell.
            const float anchorY = anchor[1] + i * stride;
            for (int j = 0; j < gridW; j++) {
                const int index = i * gridW + j;
                const float prob = score[index];
                // The negated test also drops NaN scores.
                if (!(prob >= probThreshold)) {
                    continue;
                }
                const float anchorX = anchor[0] + j * stride;
                const float cx = anchorX + aw * 0.5f;
                const float cy = anchorY + ah * 0.5f;
                // Centre deltas are in anchor widths and heights, and size deltas are on a log
                // scale. Example: a delta of 0.1 widens a 16-pixel anchor to about 17.7 pixels.
                const float pcx = cx + aw * deltas[0][index];
                const float pcy = cy + ah * deltas[1][index];
                const float pw = aw * std::exp(deltas[2][index]);
                const float ph = ah * std::exp(deltas[3][index]);
                const float x0 = pcx - pw * 0.5f;
                const float y0 = pcy - ph * 0.5f;
                const float x1 = pcx + pw * 0.5f;
                const float y1 = pcy + ph * 0.5f;

                FaceObject obj;
                // Width and height are x1 - x0 + 1 and y1 - y0 + 1 in network pixels before
                // scaling into image pixels.
                obj.box = cv::Rect_<float>(scaled(x0, scale), scaled(y0, scale), scaled(x1 - x0 + 1, scale),
                                           scaled(y1 - y0 + 1, scale));
                for (int k = 0; k < 5; k++) {
                    // Landmarks are offsets from the anchor centre, not from the regressed box
                    // centre, in units of anchor size plus one.
                    obj.landmarks[k] = cv::Point2f(scaled(cx + (aw + 1) * offsets[2 * k][index], scale),
                                                   scaled(cy + (ah + 1) * offsets[2 * k + 1][index], scale));
                }
                obj.score = prob;
                // The comparison is in image pixels. In dynamic mode minFaceHeight is -1, so every
                // height passes.
                if (obj.box.height > minFaceHeight) {
                    proposals.push_back(obj);
                }
            }
        }
    }
}

// Partitions around the middle element's score. Equal scores can land in either half, so the order
// among ties is not fixed.
void FaceDetectorCPURetinafaceNCNN::qsort_descent_inplace(std::vector<FaceObject>& proposals, int left, int right) {
    int i = left;
    int j = right;
    const float pivot = proposals[(left + right) / 2].score;
    while (i <= j) {
        while (proposals[i].score > pivot) i++;
        while (proposals[j].score < pivot) j--;
        if (i <= j) {
            std::swap(proposals[i], proposals[j]);
            i++;
            j--;
        }
    }
    if (left < j) qsort_descent_inplace(proposals, left, j);
    if (i < right) qsort_descent_inplace(proposals, i, right);
}

// The guard matters for an empty vector, where right would be -1 and the pivot read would index an
// empty vector.
void FaceDetectorCPURetinafaceNCNN::qsort_descent_inplace(std::vector<FaceObject>& proposals) {
    if (!proposals.empty()) {
        qsort_descent_inplace(proposals, 0, static_cast<int>(proposals.size()) - 1);
    }
}

// Each proposal is compared with every box kept so far and is kept only when its IoU with all of
// them is at most nmsThreshold. Example: two 10x10 boxes offset by 5 in x overlap by 50, giving
// IoU 50/150 = 0.33, so both are kept at 0.4.
void FaceDetectorCPURetinafaceNCNN::nms_sorted_bboxes(std::vector<FaceObject> const& proposals,
                                                      std::vector<int>& picked, float nmsThreshold) {
    picked.clear();
    const size_t n = proposals.size();
    std::vector<float> areas(n);
    for (size_t i = 0; i < n; i++) {
        areas[i] = proposals[i].box.area();
    }
    for (size_t i = 0; i < n; i++) {
        cv::Rect_<float> const& a = proposals[i].box;
        bool keep = true;
        for (int j : picked) {
            cv::Rect_<float> const& b = proposals[j].box;
            const float iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
            const float ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
            // Disjoint boxes get zero intersection rather than the positive product of two
            // negative overlaps.
            const float inter = (iw <= 0 || ih <= 0) ? 0.f : iw * ih;
            if (inter / (areas[i] + areas[j] - inter) > nmsThreshold) {
                keep = false;
                break;
            }
        }
        if (keep) {
            picked.push_back(static_cast<int>(i));
        }
    }
}

}  // namespace Qelvaris
