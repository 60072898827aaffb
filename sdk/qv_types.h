// Public value types and enumerations shared by every layer of qvsdk.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "nn/cpus.h"

namespace Qelvaris {

constexpr const char* SDK_VERSION = "1.6.25368";

enum class ErrorCode : int32_t {
    NO_ERROR = 0,
    FILE_READ_FAIL = 2,
    UNSUPPORTED_IMAGE_FORMAT = 3,
    UNSUPPORTED_MODEL = 4,
    NO_FACE_IN_FRAME = 5,
    FAILED = 6,
    COLLECTION_CREATION_ERROR = 7,
    DATABASE_CONNECTION_ERROR = 8,
    ENROLLMENT_ERROR = 9,
    NO_RECORD_FOUND = 11,
    NO_COLLECTION_FOUND = 12,
    COLLECTION_DELETION_ERROR = 13,
    EXTREME_FACE_ANGLE = 14,
    FACE_TOO_CLOSE = 15,
    FACE_TOO_FAR = 16,
    FACE_TOO_SMALL = 17,
    FACE_NOT_CENTERED = 18,
    EYES_CLOSED = 19,
    MASK_DETECTED = 20,
    TOO_DARK = 21,
    TOO_BRIGHT = 22,
};

enum class ColorCode : int32_t { bgr = 0, rgb = 1, bgra = 2, rgba = 3, gray = 4, yuv_i420 = 5, yuv_nv12 = 6 };

enum class RotateFlags : int32_t {
    ROTATE_0 = 0,
    ROTATE_90_CLOCKWISE = 1,
    ROTATE_180 = 2,
    ROTATE_90_COUNTERCLOCKWISE = 3,
};

enum class FacialRecognitionModel : int32_t { LITE = 0, LITE_V2 = 1, FULL = 2, QVV5 = 3, QVV6 = 4 };

enum class ObjectDetectionModel : int32_t { ACCURATE = 0, FAST = 1 };

enum class FaceDetectionFilter : int32_t { HIGH_RECALL = 0, HIGH_PRECISION = 1, BALANCED = 2, UNFILTERED = 3 };

enum class DatabaseManagementSystem : int32_t { SQLITE = 0, POSTGRESQL = 1, NONE = 2 };

enum class Precision : int32_t { FP32 = 0, FP16 = 1 };

enum class MaskLabel : int32_t { MASK = 0, NO_MASK = 1 };

enum class GlassesLabel : int32_t { GLASSES = 0, NO_GLASSES = 1 };

enum class SpoofLabel : int32_t { REAL = 0, FAKE = 1 };

enum class ActiveSpoofStage : int32_t { NEAR = 0, FAR = 1 };

// The 80 COCO classes in COCO order; the names live in objectLabels.
enum class ObjectLabel : int32_t {
    PERSON = 0,
    BICYCLE,
    CAR,
    MOTORCYCLE,
    AIRPLANE,
    BUS,
    TRAIN,
    TRUCK,
    BOAT,
    TRAFFIC_LIGHT,
    FIRE_HYDRANT,
    STOP_SIGN,
    PARKING_METER,
    BENCH,
    BIRD,
    CAT,
    DOG,
    HORSE,
    SHEEP,
    COW,
    ELEPHANT,
    BEAR,
    ZEBRA,
    GIRAFFE,
    BACKPACK,
    UMBRELLA,
    HANDBAG,
    TIE,
    SUITCASE,
    FRISBEE,
    SKIS,
    SNOWBOARD,
    SPORTS_BALL,
    KITE,
    BASEBALL_BAT,
    BASEBALL_GLOVE,
    SKATEBOARD,
    SURFBOARD,
    TENNIS_RACKET,
    BOTTLE,
    WINE_GLASS,
    CUP,
    FORK,
    KNIFE,
    SPOON,
    BOWL,
    BANANA,
    APPLE,
    SANDWICH,
    ORANGE,
    BROCCOLI,
    CARROT,
    HOT_DOG,
    PIZZA,
    DONUT,
    CAKE,
    CHAIR,
    COUCH,
    POTTED_PLANT,
    BED,
    DINING_TABLE,
    TOILET,
    TV,
    LAPTOP,
    MOUSE,
    REMOTE,
    KEYBOARD,
    CELL_PHONE,
    MICROWAVE,
    OVEN,
    TOASTER,
    SINK,
    REFRIGERATOR,
    BOOK,
    CLOCK,
    VASE,
    SCISSORS,
    TEDDY_BEAR,
    HAIR_DRIER,
    TOOTHBRUSH
};
constexpr int NUM_OBJECT_LABELS = 80;

struct GPUModuleOptions {
    Precision precision = Precision::FP16;
    int32_t max_batch_size = 4;
    int32_t opt_batch_size = 1;
    uint64_t max_workspace_size = 2000;
};

struct GPUOptions {
    bool enable_GPU = false;
    uint32_t device_index = 0;
    GPUModuleOptions face_detector_GPU_options;
    GPUModuleOptions face_recognizer_GPU_options;
    GPUModuleOptions mask_detector_GPU_options;
    GPUModuleOptions object_detector_GPU_options;
    GPUModuleOptions face_orientation_detector_GPU_options;

    GPUOptions() = default;
    explicit GPUOptions(bool enable) : enable_GPU(enable) {}
};

struct InitializeModule {
    bool face_detector = false;
    bool face_recognizer = false;
    bool object_detector = false;
    bool bodypose_estimator = false;
    bool liveness = false;
    bool active_spoof = false;
    bool passive_spoof = false;
    bool landmark_detector = false;
    bool mask_detector = false;
    bool face_orientation_detector = false;
};

struct EncryptDatabase {
    bool enable_encryption = false;
    std::string key;
};

struct ConfigurationOptions {
    FacialRecognitionModel fr_model = FacialRecognitionModel::QVV5;
    ObjectDetectionModel obj_model = ObjectDetectionModel::ACCURATE;
    int32_t smallest_face_height = 40;
    FaceDetectionFilter fd_filter = FaceDetectionFilter::BALANCED;
    DatabaseManagementSystem dbms = DatabaseManagementSystem::SQLITE;
    std::string models_path = "./";
    bool fr_vector_compression = false;
    GPUOptions GPU_options;
    std::vector<uint32_t> batch_sizes;
    InitializeModule initialize_module;
    EncryptDatabase encrypt_database;
};

// Settings derived by SDK::Impl from the hardware and the environment (readInternalConfig reads every variable
// once, when the SDK is built). The defaults below are what an SDK gets with none of the variables set, so a
// record built here behaves as production does.
struct InternalConfig {
    // OMP_NUM_THREADS when it is at least 1 and below the count of CPUs the process may use (its affinity mask,
    // lowered to its control group's CPU quota), otherwise that count (at least 1). The one thread rule: the most
    // threads one inference, one batch identification (probes searched at once) and the image library use; a top-1
    // collection scan uses at most 6 of them.
    uint32_t numThreads = static_cast<uint32_t>(ncnn::usable_cpus());
    // NUM_DB_RETRIES: connection attempts after a lost PostgreSQL connection before a call fails; negative -> 1.
    int32_t numDbRetries = 6;
    // DB_NOTIFICATION_CHECK_FREQUENCY: seconds between the PostgreSQL listener's rounds when no notice came;
    // below 1 -> 1.
    int32_t dbNotificationCheckFrequency = 30;
    // INIT_FD_IMG_WIDTH and INIT_FD_IMG_HEIGHT: the face detector's first frame size; logged, read by nothing;
    // below 1 -> 1.
    int32_t initFdImgWidth = 1280;
    int32_t initFdImgHeight = 720;
    // HOSTED_DATABASE ("true" in any case): the PostgreSQL database exists already and is not created.
    bool hostedDatabase = false;
    // REQUIRE_STRICT_COLLECTION_SYNC ("true" in any case): a failed listener stops, and the next identification,
    // enrolment or removal raises its error, instead of the listener connecting again.
    bool requireStrictCollectionSync = false;
};

template <typename T>
struct Point {
    T x = 0;
    T y = 0;
    Point() = default;
    Point(T x_, T y_) : x(x_), y(y_) {}
};

struct ModelOptions {
    bool fr_vector_compression = false;
};

struct Faceprint {
    std::vector<float> feature_vector;
    std::string sdk_version;
    std::string model_name;
    ModelOptions model_options;
};

struct FaceBoxAndLandmarks {
    Point<float> top_left;
    Point<float> bottom_right;
    std::vector<Point<float>> landmarks;  // right eye, left eye, nose, right mouth, left mouth
    float score = 0.f;
};

// One body joint of a pose.
struct Landmark {
    Point<float> point;
    float score = 0.f;
    std::string label;
};

struct BoundingBox {
    ObjectLabel label = ObjectLabel::PERSON;
    float probability = 0.f;
    Point<float> top_left;
    float width = 0.f;
    float height = 0.f;
};

struct BlinkState {
    bool is_left_eye_closed = false;
    bool is_right_eye_closed = false;
    float left_eye_score = 0.f;
    float right_eye_score = 0.f;
    float left_eye_aspect_ratio = 0.f;
    float right_eye_aspect_ratio = 0.f;
};

struct Candidate {
    float similarity_measure = 0.f;
    float match_probability = 0.f;
    std::string identity;
    std::string UUID;
};

struct CollectionMetadata {
    std::string collection_name;
    uint64_t num_identities = 0;
    uint64_t num_faceprints = 0;
    std::string model_name;
    uint16_t feature_vector_size_bytes = 0;
    ModelOptions model_options;
    bool encrypted = false;
};

constexpr int NUM_FACE_LANDMARKS = 106;
using FaceLandmarks = std::array<Point<float>, NUM_FACE_LANDMARKS>;

}  // namespace Qelvaris
