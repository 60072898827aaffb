/*
 * Names and draws object detections. A fixed table maps each ObjectLabel index to a class name and
 * a colour, and detection itself is passed straight to the CPU network. Drawing first validates
 * every box label, then skips boxes whose coordinates cannot be cast to int. For each remaining
 * box it paints an outline, a filled caption strip and the caption text. Labels outside the name
 * table raise std::invalid_argument from both the name lookup and the drawing path.
 */
#include "modules/object_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <opencv2/imgproc.hpp>

#include "modules/object_detector_cpu.h"

namespace Qelvaris {

// Indexed by the integer value of ObjectLabel, so its order follows the enumeration and its size
// NUM_OBJECT_LABELS bounds every valid label.
const std::array<std::string, NUM_OBJECT_LABELS> objectLabels = {
    "person",         "bicycle",    "car",           "motorcycle",    "airplane",     "bus",           "train",
    "truck",          "boat",       "traffic light", "fire hydrant",  "stop sign",    "parking meter", "bench",
    "bird",           "cat",        "dog",           "horse",         "sheep",        "cow",           "elephant",
    "bear",           "zebra",      "giraffe",       "backpack",      "umbrella",     "handbag",       "tie",
    "suitcase",       "frisbee",    "skis",          "snowboard",     "sports ball",  "kite",          "baseball bat",
    "baseball glove", "skateboard", "surfboard",     "tennis racket", "bottle",       "wine glass",    "cup",
    "fork",           "knife",      "spoon",         "bowl",          "banana",       "apple",         "sandwich",
    "orange",         "broccoli",   "carrot",        "hot dog",       "pizza",        "donut",         "cake",
    "chair",          "couch",      "potted plant",  "bed",           "dining table", "toilet",        "tv",
    "laptop",         "mouse",      "remote",        "keyboard",      "cell phone",   "microwave",     "oven",
    "toaster",        "sink",       "refrigerator",  "book",          "clock",        "vase",          "scissors",
    "teddy bear",     "hair drier", "toothbrush"};

namespace {

// Drawing colour of each label: R, G, B from 0 to 1.
const std::array<std::array<float, 3>, NUM_OBJECT_LABELS> kLabelColors = {{
    {1.f, 1.f, 1.f},          {0.098f, 0.325f, 0.85f},  {0.125f, 0.694f, 0.929f}, {0.556f, 0.184f, 0.494f},
    {0.188f, 0.674f, 0.466f}, {0.933f, 0.745f, 0.301f}, {0.184f, 0.078f, 0.635f}, {0.3f, 0.3f, 0.3f},
    {0.6f, 0.6f, 0.6f},       {0.f, 0.f, 1.f},          {0.f, 0.5f, 1.f},         {0.f, 0.749f, 0.749f},
    {0.f, 1.f, 0.f},          {1.f, 0.f, 0.f},          {1.f, 0.f, 0.667f},       {0.f, 0.333f, 0.333f},
    {0.f, 0.667f, 0.333f},    {0.f, 1.f, 0.333f},       {0.f, 0.333f, 0.667f},    {0.f, 0.667f, 0.667f},
    {0.f, 1.f, 0.667f},       {0.f, 0.333f, 1.f},       {0.f, 0.667f, 1.f},       {0.f, 1.f, 1.f},
    {0.5f, 0.333f, 0.f},      {0.5f, 0.667f, 0.f},      {0.5f, 1.f, 0.f},         {0.5f, 0.f, 0.333f},
    {0.5f, 0.333f, 0.333f},   {0.5f, 0.667f, 0.333f},   {0.5f, 1.f, 0.333f},      {0.5f, 0.f, 0.667f},
    {0.5f, 0.333f, 0.667f},   {0.5f, 0.667f, 0.667f},   {0.5f, 1.f, 0.667f},      {0.5f, 0.f, 1.f},
    {0.5f, 0.333f, 1.f},      {0.5f, 0.667f, 1.f},      {0.5f, 1.f, 1.f},         {1.f, 0.333f, 0.f},
    {1.f, 0.667f, 0.f},       {1.f, 1.f, 0.f},          {1.f, 0.f, 0.333f},       {1.f, 0.333f, 0.333f},
    {1.f, 0.667f, 0.333f},    {1.f, 1.f, 0.333f},       {1.f, 0.f, 0.667f},       {1.f, 0.333f, 0.667f},
    {1.f, 0.667f, 0.667f},    {1.f, 1.f, 0.667f},       {1.f, 0.f, 1.f},          {1.f, 0.333f, 1.f},
    {1.f, 0.667f, 1.f},       {0.f, 0.f, 0.333f},       {0.f, 0.f, 0.5f},         {0.f, 0.f, 0.667f},
    {0.f, 0.f, 0.833f},       {0.f, 0.f, 1.f},          {0.f, 0.167f, 0.f},       {0.f, 0.333f, 0.f},
    {0.f, 0.5f, 0.f},         {0.f, 0.667f, 0.f},       {0.f, 0.833f, 0.f},       {0.f, 1.f, 0.f},
    {0.167f, 0.f, 0.f},       {0.333f, 0.f, 0.f},       {0.5f, 0.f, 0.f},         {0.667f, 0.f, 0.f},
    {0.833f, 0.f, 0.f},       {1.f, 0.f, 0.f},          {0.f, 0.f, 0.f},          {0.143f, 0.143f, 0.143f},
    {0.286f, 0.286f, 0.286f}, {0.429f, 0.429f, 0.429f}, {0.571f, 0.571f, 0.571f}, {0.714f, 0.714f, 0.714f},
    {0.857f, 0.857f, 0.857f}, {0.741f, 0.447f, 0.f},    {0.741f, 0.717f, 0.314f}, {0.f, 0.5f, 0.5f},
}};

constexpr int kFontFace = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.7;
constexpr int kTextThickness = 2;
constexpr int kBoxThickness = 3;
// No image is larger than 65535 pixels a side; a box beyond this is garbage.
constexpr float kMaxDrawCoordinate = 1 << 20;

// Casting to a signed integer first lets negative enumeration values be rejected instead of
// wrapping to huge size_t indices.
bool isValidLabel(ObjectLabel label) {
    const auto index = static_cast<int32_t>(label);
    return index >= 0 && static_cast<size_t>(index) < objectLabels.size();
}

// A label comes from the caller's own boxes (or an OBJECTLABEL made from any integer): one none of the classes
// has is refused as any enumeration value without a member is.
[[noreturn]] void throwUnexpectedLabel(ObjectLabel label) {
    throw std::invalid_argument("Unsupported object label: " + std::to_string(static_cast<int32_t>(label)));
}

// Finite and within plus or minus 2^20, so the later float-to-int casts of coordinates and sizes
// stay well inside int range; NaN and infinity fail std::isfinite.
bool isDrawable(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxDrawCoordinate; }

}  // namespace

ObjectDetector::ObjectDetector(const ConfigurationOptions& options, const InternalConfig& config,
                               const std::shared_ptr<spdlog::logger>& logger)
    : m_logger(logger),
      m_options(options),
      m_cpu(std::make_shared<ObjectDetectorCPU>(options, config, logger)),
      m_labelColors(kLabelColors) {}

// Forwarded unchanged to the CPU detector, which clears `boxes` before filling it.
ErrorCode ObjectDetector::detectObjects(const std::shared_ptr<Image>& image, std::vector<BoundingBox>& boxes) {
    return m_cpu->detectObjects(image, boxes);
}

std::string ObjectDetector::getLabelAsString(ObjectLabel label) {
    if (!isValidLabel(label)) {
        throwUnexpectedLabel(label);
    }
    return objectLabels[static_cast<size_t>(label)];
}

ErrorCode ObjectDetector::drawObjectLabels(cv::Mat& image, const std::vector<BoundingBox>& boxes) {
    // All labels are checked in a separate pass, so an invalid label throws while `image` is still
    // untouched rather than half drawn.
    for (const BoundingBox& box : boxes) {
        if (!isValidLabel(box.label)) {
            throwUnexpectedLabel(box.label);
        }
    }
    for (const BoundingBox& box : boxes) {
        if (!isDrawable(box.top_left.x) || !isDrawable(box.top_left.y) || !isDrawable(box.width) ||
            !isDrawable(box.height)) {
            // A box with NaN, infinite or huge values is skipped with only a debug log, the
            // remaining boxes are still drawn, and the call still returns NO_ERROR.
            m_logger->debug("Skipping a box with unusable coordinates");
            continue;
        }
        const auto index = static_cast<size_t>(box.label);
        const auto& colour = m_labelColors[index];
        const cv::Scalar c(colour[0], colour[1], colour[2], 0.0);
        // The fourth channel is always 0, so the mean exceeds 0.5 only when r + g + b > 2. White
        // (1,1,1) gives 0.75 and black caption text; pure red (1,0,0) gives 0.25 and white text.
        const float mean = static_cast<float>((c[0] + c[1] + c[2] + c[3]) / 4.0);
        const cv::Scalar textColour = mean > 0.5f ? cv::Scalar(0, 0, 0, 0) : cv::Scalar(255, 255, 255, 0);

        // The casts truncate toward zero: 12.9 becomes 12 and -0.5 becomes 0.
        const int x = static_cast<int>(box.top_left.x);
        const int y = static_cast<int>(box.top_left.y);
        const int w = static_cast<int>(box.width);
        const int h = static_cast<int>(box.height);

        char text[256];
        // Builds a caption such as "person 87.3%" from probability 0.873; snprintf cuts anything
        // past 255 characters.
        std::snprintf(text, sizeof(text), "%s %.1f%%", objectLabels[index].c_str(), box.probability * 100.f);
        int baseline = 0;
        const cv::Size textSize = cv::getTextSize(text, kFontFace, kFontScale, kTextThickness, &baseline);

        // The outline uses the label colour scaled from 0..1 to 0..255.
        cv::rectangle(image, cv::Rect(x, y, w, h), c * 255.0, kBoxThickness, cv::LINE_8);
        // The caption strip starts one pixel below the box's top edge, inside the box, and is
        // capped at image.rows so it never starts below the image.
        const int ty = std::min(static_cast<int>(box.top_left.y + 1.f), image.rows);
        // The strip is filled at 70% of the colour (178.5 = 0.7 × 255) and is as tall as the text
        // plus its baseline, so text drawn at ty + textSize.height sits inside it.
        cv::rectangle(image, cv::Rect(x, ty, textSize.width, textSize.height + baseline), c * 178.5, cv::FILLED,
                      cv::LINE_8);
        cv::putText(image, text, cv::Point(x, ty + textSize.height), kFontFace, kFontScale, textColour, kTextThickness,
                    cv::LINE_8, false);
    }
    return ErrorCode::NO_ERROR;
}

}  // namespace Qelvaris
