// The state behind one SDK: its options, internal settings, logger and module slots.
#pragma once

#include <atomic>
#include <cstdint>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "sdk/qv_sdk.h"
#include "sdk/qv_types.h"

namespace Qelvaris {

class ActiveSpoof;
class FaceDetector;
class FaceLandmark;
class FaceOrientationDetector;
class FaceRecognizer;
class GlassesDetector;
class Image;
class Liveness;
class MaskDetector;
class Matcher;
class ObjectDetector;
class PoseEstimator;
class Spoof;

class SDK::Impl {
  public:
    // Holds one module of an SDK. It is filled at most once: concurrent first uses build one module, and a
    // constructor that throws leaves the slot empty so that the next request tries again.
    template <typename Module>
    class Slot {
      public:
        // The module, built by `make` when the slot is still empty.
        template <typename Make>
        std::shared_ptr<Module> get(Make&& make) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!module) module = make();
            return module;
        }
        // The module if it has been built, else an empty pointer; never builds.
        std::shared_ptr<Module> peek() const {
            std::lock_guard<std::mutex> lock(mutex);
            return module;
        }

      private:
        mutable std::mutex mutex;
        std::shared_ptr<Module> module;
    };

    // Start-up: options copy, logger, processor check, internal settings, eager modules. Throws on failure.
    Impl(SDK const* parent, ConfigurationOptions const& options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Builds the modules that `flags` asks for (each at most once).
    void initModules(InitializeModule const& flags);

    // Module getters: build the module on first use, then return the same one.
    std::shared_ptr<ObjectDetector> getObjectDetector();
    std::shared_ptr<PoseEstimator> getPoseEstimator();
    std::shared_ptr<FaceDetector> getFaceDetector();
    std::shared_ptr<FaceRecognizer> getFaceRecognizer();
    std::shared_ptr<Liveness> getLiveness();
    std::shared_ptr<Spoof> getSpoof();
    std::shared_ptr<FaceLandmark> getFaceLandmark();
    std::shared_ptr<MaskDetector> getMaskDetector();
    std::shared_ptr<GlassesDetector> getGlassesDetector();
    std::shared_ptr<ActiveSpoof> getActiveSpoof();
    std::shared_ptr<FaceOrientationDetector> getFaceOrientationDetector();

    // The process-wide matcher (built on the first call of the process from this SDK's settings). Throws
    // std::runtime_error when this SDK's store settings differ from the ones the matcher was built with.
    Matcher* getMatcher() const;

    // This SDK among the process's SDKs, as the matcher tells apart the one whose collection is loaded.
    const uint64_t collectionCaller;
    // Whether this SDK has reached the matcher: only then does its end concern the matcher.
    mutable std::atomic<bool> matcherUsed{false};

    // Stamps version, model name and model options of this SDK's recogniser; always NO_ERROR when it returns.
    ErrorCode populateFaceprintMeta(Faceprint& faceprint);

    // Probability that two faceprints of `modelName` with this similarity show the same person; an unknown
    // model name returns the similarity unchanged.
    static float getMatchProbability(float similarity, std::string const& modelName);

    // Similarity (capped at 1) and match probability of two faceprints. FAILED, both zero, when their vectors
    // differ in length or only one of them is compressed (packed 16-bit pairs read as floats give no meaningful
    // score).
    // A vector that no recogniser can have made is refused with a log line, FAILED and both zero.
    static ErrorCode compareFaceprints(Faceprint const& faceprint1, Faceprint const& faceprint2,
                                       float& matchProbability, float& similarity, spdlog::logger& logger);
    // The logger of operations that belong to no SDK (faceprint comparison, JSON and pickle input).
    static spdlog::logger& staticLogger();

    // Copies the caller's pixels into `image` as packed RGB. Image-library errors are thrown as cv::Exception.
    ErrorCode preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode, Image* image,
                              int stride);

    std::shared_ptr<spdlog::logger> logger;
    ConfigurationOptions options;
    InternalConfig internalConfig;

    // Released in reverse order when the SDK goes.
    Slot<ObjectDetector> objectDetector;
    Slot<PoseEstimator> poseEstimator;
    Slot<FaceDetector> faceDetector;
    Slot<FaceRecognizer> faceRecognizer;
    Slot<Liveness> liveness;
    Slot<Spoof> spoof;
    Slot<FaceLandmark> faceLandmark;
    Slot<MaskDetector> maskDetector;
    Slot<GlassesDetector> glassesDetector;
    Slot<ActiveSpoof> activeSpoof;
    Slot<FaceOrientationDetector> faceOrientationDetector;

    SDK const* const parent;
};

}  // namespace Qelvaris
