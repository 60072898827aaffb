// The embedded networks on real photographs: the face detector finds the
// faces with the standard RetinaFace decoding, and the recogniser scores
// same-person pairs above different-person pairs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "nn_test_support.h"
#include "tests/common/paths.h"

namespace {

// Read once, during static initialisation, so every test in the file builds its paths from the
// same data directory.
const std::string kData = qvtest::dataDir();

// The box and landmarks are in pixels of the image given to detect, which load_rgb may have
// shrunk; score is the face probability that passed the threshold.
struct Face {
    cv::Rect2f box;
    float score;
    cv::Point2f landmarks[5];
};

class Detector {
  public:
    // EXPECT rather than ASSERT: a model that fails to load is reported, and the test goes on
    // running with whatever the net holds.
    Detector() {
        const std::string dir = qvtest::models_dir() + "/embedded/";
        EXPECT_EQ(net_.load_param((dir + "mnet.25-opt.param").c_str()), 0);
        EXPECT_EQ(net_.load_model((dir + "mnet.25-opt.bin").c_str()), 0);
    }

    // Faces above the threshold in an RGB image, after non-maximum suppression.
    std::vector<Face> detect(const cv::Mat& rgb, float threshold = 0.8f) const {
        // A new extractor on each call keeps detect const and lets one Detector run on many
        // photos.
        ncnn::Extractor ex = net_.create_extractor();
        ex.set_num_threads(2);
        ex.input("data", ncnn::Mat::from_pixels(rgb.data, ncnn::Mat::PIXEL_RGB, rgb.cols, rgb.rows,
                                                static_cast<int>(rgb.step)));
        std::vector<Face> faces;
        // Three feature levels, each with two square anchors per cell; the finest level (stride 8)
        // carries the smallest anchors (sides 32 and 16).
        const struct {
            int stride;
            float scales[2];
        } levels[] = {{32, {32.f, 16.f}}, {16, {8.f, 4.f}}, {8, {2.f, 1.f}}};
        for (const auto& level : levels) {
            const std::string s = std::to_string(level.stride);
            ncnn::Mat score, bbox, landmark;
            EXPECT_EQ(ex.extract(("face_rpn_cls_prob_reshape_stride" + s).c_str(), score), 0);
            EXPECT_EQ(ex.extract(("face_rpn_bbox_pred_stride" + s).c_str(), bbox), 0);
            EXPECT_EQ(ex.extract(("face_rpn_landmark_pred_stride" + s).c_str(), landmark), 0);
            for (int a = 0; a < 2; a++) {
                // square anchor of side 16 * scale centred on the base cell (7.5, 7.5)
                const float side = 16.f * level.scales[a];
                for (int y = 0; y < score.h; y++)
                    for (int x = 0; x < score.w; x++) {
                        // Channels 2 and 3 are read as the face probability of anchor 0 and anchor
                        // 1; every cell below the threshold is dropped before any decoding.
                        const float p = score.channel(2 + a).row(y)[x];
                        if (p < threshold) continue;
                        // Anchor centre of cell (x, y): at stride 16, x = 3 gives cx = 7.5 + 48 =
                        // 55.5.
                        const float cx = 7.5f + x * level.stride, cy = 7.5f + y * level.stride;
                        const float dx = bbox.channel(a * 4).row(y)[x], dy = bbox.channel(a * 4 + 1).row(y)[x];
                        const float dw = bbox.channel(a * 4 + 2).row(y)[x], dh = bbox.channel(a * 4 + 3).row(y)[x];
                        // The centre moves by the offset times the anchor side, and the size
                        // scales by exp; with scale 8 (side 128), dw = 0 gives pw = 128.
                        const float pcx = cx + dx * side, pcy = cy + dy * side, pw = side * std::exp(dw),
                                    ph = side * std::exp(dh);
                        Face f;
                        // The corner sits half of (size - 1) before the centre, so pcx 55.5 and pw
                        // 128 give x = -8; boxes are not clipped to the image.
                        f.box = cv::Rect2f(pcx - 0.5f * (pw - 1), pcy - 0.5f * (ph - 1), pw, ph);
                        f.score = p;
                        for (int k = 0; k < 5; k++)
                            f.landmarks[k] = {cx + landmark.channel(a * 10 + 2 * k).row(y)[x] * side,
                                              cy + landmark.channel(a * 10 + 2 * k + 1).row(y)[x] * side};
                        faces.push_back(f);
                    }
            }
        }
        // Sorting by descending score makes the greedy pass below keep the strongest of each
        // overlapping cluster.
        std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.score > b.score; });
        std::vector<Face> kept;
        for (const Face& f : faces) {
            bool overlaps = false;
            for (const Face& k : kept) {
                const float inter = (f.box & k.box).area();
                // Intersection over union: two 10x10 boxes 5 pixels apart overlap by 50 over a
                // union of 150 (0.33), so both are kept.
                overlaps |= inter / (f.box.area() + k.box.area() - inter) > 0.4f;
            }
            if (!overlaps) kept.push_back(f);
        }
        return kept;
    }

  private:
    ncnn::Net net_;
};

// The photo as RGB, shrunk so that its longer side is at most max_side.
cv::Mat load_rgb(const std::string& path, int max_side = 640) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty()) << path;
    // Only shrinks, never enlarges: 1548x1024 scales by 640 / 1548, to about 640x423, while a
    // 112x112 chip stays as it is.
    const double scale = std::min(1.0, static_cast<double>(max_side) / std::max(bgr.cols, bgr.rows));
    if (scale < 1.0) cv::resize(bgr, bgr, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat rgb;
    // Both networks are fed with PIXEL_RGB, so the BGR order that imread gives is swapped here.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

TEST(EndToEnd, DetectorFindsTheFacesOfThePhotos) {
    const Detector detector;
    const struct {
        const char* file;
        size_t min_faces;
        size_t max_faces;
    } photos[] = {
        {"faces_single/alex_lacamoire_1548x1024.jpg", 1, 1},
        {"faces_single/graham_norton_394x285.jpg", 1, 1},
        {"faces_single/iu_750x750.jpg", 1, 1},
        {"faces_single/lin_manuel_miranda_704x612.png", 1, 1},
        {"faces_single/man_glasses_591x827.jpeg", 1, 1},
        {"faces_single/woman_no_glasses_256.jpg", 1, 1},
        {"groups/friends_cast_t1_1280x886.jpg", 6, 6},
        {"groups/graduation_small_faces_640x480.jpg", 15, 40},
    };
    // The group photo of small faces gets a wide count range, since detections there vary more
    // than on single portraits.
    for (const auto& photo : photos) {
        const cv::Mat rgb = load_rgb(kData + "/" + photo.file);
        const std::vector<Face> faces = detector.detect(rgb);
        EXPECT_GE(faces.size(), photo.min_faces) << photo.file;
        EXPECT_LE(faces.size(), photo.max_faces) << photo.file;
        for (const Face& f : faces) {
            // a face box holds its eyes, nose and mouth corners
            for (const cv::Point2f& p : f.landmarks)
                EXPECT_TRUE(cv::Rect2f(f.box.x - 2, f.box.y - 2, f.box.width + 4, f.box.height + 4).contains(p))
                    << photo.file;
            EXPECT_LT(f.landmarks[0].x, f.landmarks[1].x) << photo.file;  // left eye left of right eye
        }
    }
}

class Recognizer {
  public:
    Recognizer() {
        const std::string dir = qvtest::models_dir() + "/embedded/";
        EXPECT_EQ(net_.load_param((dir + "mobilefacenet.param").c_str()), 0);
        EXPECT_EQ(net_.load_model((dir + "mobilefacenet.bin").c_str()), 0);
    }
    // Unit-length embedding of a 112x112 RGB face chip.
    std::vector<float> embed(const cv::Mat& rgb) const {
        ncnn::Extractor ex = net_.create_extractor();
        // Light mode lets the extractor release intermediate blobs once they are consumed; only
        // fc1 is read.
        ex.set_light_mode(true);
        ex.input("data", ncnn::Mat::from_pixels(rgb.data, ncnn::Mat::PIXEL_RGB, rgb.cols, rgb.rows,
                                                static_cast<int>(rgb.step)));
        ncnn::Mat out;
        EXPECT_EQ(ex.extract("fc1", out), 0);
        std::vector<float> v = qvtest::plane_values(out);
        double n = 0;
        for (float x : v) n += x * x;
        // Scaling to unit length makes the dot product in cosine equal to the cosine similarity.
        for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
        return v;
    }

  private:
    ncnn::Net net_;
};

// Assumes b is at least as long as a; this is a true cosine only because embed returns unit
// vectors.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (size_t i = 0; i < a.size(); i++) s += a[i] * b[i];
    return s;
}

// Lowest same-person and highest different-person similarity of a set of
// labelled pairs.
void expect_separated(const std::vector<std::pair<float, bool>>& scores, const std::string& what) {
    // Sentinels outside the [-1, 1] range of a cosine, so the two checks after the loop prove that
    // each class had at least one pair.
    float lowest_same = 2.f, highest_different = -2.f;
    for (const auto& [s, same] : scores)
        (same ? lowest_same = std::min(lowest_same, s) : highest_different = std::max(highest_different, s));
    EXPECT_LT(lowest_same, 2.f) << what;
    EXPECT_GT(highest_different, -2.f) << what;
    // Every same-person score must exceed every different-person score, which is stricter than
    // comparing averages.
    EXPECT_GT(lowest_same, highest_different) << what;
}

TEST(EndToEnd, RecognizerSeparatesAlignedPairs) {
    const Recognizer rec;
    std::ifstream pairs(kData + "/aligned_112/pairs.txt");
    ASSERT_TRUE(pairs.good());
    std::vector<std::pair<float, bool>> scores;
    std::string line;
    while (std::getline(pairs, line)) {
        // Each data line holds two file names and a flag; when the flag is absent, same stays 0
        // and the pair counts as different.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string a, b;
        int same = 0;
        in >> a >> b >> same;
        scores.push_back(
            {cosine(rec.embed(load_rgb(kData + "/aligned_112/" + a)), rec.embed(load_rgb(kData + "/aligned_112/" + b))),
             same == 1});
    }
    EXPECT_GE(scores.size(), 10u);
    expect_separated(scores, "aligned_112/pairs.txt");
}

TEST(EndToEnd, DetectAlignRecognizeIdentityPairs) {
    const Detector detector;
    const Recognizer rec;
    // the usual five-point template of 112x112 face chips
    const std::vector<cv::Point2f> reference = {
        {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
    std::map<std::string, std::vector<std::vector<float>>> people;
    for (const char* file : {"person_1_1.jpg", "person_1_2.jpg", "person_1_3.jpg", "person_2_1.jpg", "person_2_2.jpg",
                             "person_3_1.jpeg", "person_3_2.jpg", "person_3_3.jpeg", "person_4_1.jpg", "person_4_2.jpg",
                             "person_5_1.jpg", "person_5_2.png", "person_6_1.jpg", "person_6_2.jpg"}) {
        const cv::Mat rgb = load_rgb(kData + "/identity_pairs/" + file);
        // A lower threshold than the default 0.8, so that a harder photo still yields its face.
        const std::vector<Face> faces = detector.detect(rgb, 0.6f);
        ASSERT_FALSE(faces.empty()) << file;
        // The largest box is taken as the subject of the photo.
        const Face& f = *std::max_element(faces.begin(), faces.end(),
                                          [](const Face& a, const Face& b) { return a.box.area() < b.box.area(); });
        const cv::Mat m =
            cv::estimateAffinePartial2D(std::vector<cv::Point2f>(f.landmarks, f.landmarks + 5), reference);
        cv::Mat chip;
        cv::warpAffine(rgb, chip, m, cv::Size(112, 112));
        const std::string name(file);
        // The key is the name up to its last underscore: "person_3_1.jpeg" becomes "person_3".
        people[name.substr(0, name.rfind('_'))].push_back(rec.embed(chip));
    }
    std::vector<std::pair<float, bool>> scores;
    // The map's order visits each pair of people once; within one person only i < j is taken. For
    // the 14 photos this gives 10 same-person and 81 different-person pairs.
    for (auto a = people.begin(); a != people.end(); ++a)
        for (auto b = a; b != people.end(); ++b)
            for (size_t i = 0; i < a->second.size(); i++)
                for (size_t j = a == b ? i + 1 : 0; j < b->second.size(); j++)
                    scores.push_back({cosine(a->second[i], b->second[j]), a == b});
    expect_separated(scores, "identity_pairs");
}

}  // namespace
