/*
 * Tests the lazily filled module slots of SDK::Impl. A Slot builds its module from a factory on
 * the first get, and concurrent first uses share one build. A factory that throws leaves the slot
 * empty for a later retry, and peek reads the slot without building anything. The tests also check
 * four things: the InitializeModule flags fill just the listed slots at construction, getters
 * return the same module on each call within one Impl but different modules across Impls, a
 * missing model file throws until the file appears, and an eager build failure ends the SDK
 * constructor.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/active_spoof.h"
#include "modules/face_detector.h"
#include "modules/face_landmark.h"
#include "modules/face_orientation.h"
#include "modules/face_recognizer.h"
#include "modules/glasses_detector.h"
#include "modules/liveness.h"
#include "modules/mask_detector.h"
#include "modules/object_detector.h"
#include "modules/pose_estimator.h"
#include "modules/spoof.h"
#include "sdk/impl.h"
#include "tests/sdk/sdk_test_support.h"

using namespace Qelvaris;
using qvtest::CleanEnvironment;

namespace {

// Model folder shared by every test here.
const std::string MODELS = qvtest::modelsPath("sdk");

// Baseline options for each Impl below: the test model folder and DatabaseManagementSystem::NONE.
// Cases copy it and change one field.
ConfigurationOptions modelOptions() {
    ConfigurationOptions options;
    options.models_path = MODELS;
    options.dbms = DatabaseManagementSystem::NONE;
    return options;
}

// Counts its constructions; slow enough that concurrent first uses overlap.
struct Probe {
    static std::atomic<int> built;
    Probe() {
        // The 20 ms pause widens the window in which all eight threads find the slot empty, so a
        // build that was not serialised would push built above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++built;
    }
};
// The counter lives for the whole process, so a test that counts must reset it first.
std::atomic<int> Probe::built{0};

// The names of the filled slots.
std::set<std::string> filledSlots(SDK::Impl const& impl) {
    // peek is used rather than the getters so that reading the slots never fills one. The result
    // is a set, so insertion order does not matter when comparing.
    std::set<std::string> names;
    if (impl.objectDetector.peek()) names.insert("objectDetector");
    if (impl.poseEstimator.peek()) names.insert("poseEstimator");
    if (impl.faceDetector.peek()) names.insert("faceDetector");
    if (impl.faceRecognizer.peek()) names.insert("faceRecognizer");
    if (impl.liveness.peek()) names.insert("liveness");
    if (impl.spoof.peek()) names.insert("spoof");
    if (impl.faceLandmark.peek()) names.insert("faceLandmark");
    if (impl.maskDetector.peek()) names.insert("maskDetector");
    if (impl.glassesDetector.peek()) names.insert("glassesDetector");
    if (impl.activeSpoof.peek()) names.insert("activeSpoof");
    if (impl.faceOrientationDetector.peek()) names.insert("faceOrientationDetector");
    return names;
}

}  // namespace

TEST(ModuleSlotTest, ConcurrentFirstUseBuildsOneModule) {
    // FailedConstructionLeavesTheSlotEmpty also builds a Probe, so the count would otherwise
    // depend on test order.
    Probe::built = 0;
    SDK::Impl::Slot<Probe> slot;
    // Each thread writes only its own element, so the vector needs no lock. Joining before the
    // checks makes every write visible.
    std::vector<std::shared_ptr<Probe>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = slot.get([] { return std::make_shared<Probe>(); }); });
    for (auto& thread : threads) thread.join();
    // One construction and one pointer for all eight threads: the threads that lose the race
    // receive the winner's module instead of building their own.
    EXPECT_EQ(Probe::built, 1);
    for (const auto& module : seen) EXPECT_EQ(module, seen[0]);
    EXPECT_EQ(slot.peek(), seen[0]);
}

TEST(ModuleSlotTest, FailedConstructionLeavesTheSlotEmpty) {
    SDK::Impl::Slot<Probe> slot;
    // The factory throws before returning anything, as a module construction that cannot open its
    // model would.
    auto failing = []() -> std::shared_ptr<Probe> { throw std::runtime_error("model missing"); };
    EXPECT_THROW(slot.get(failing), std::runtime_error);
    // The exception leaves get and nothing is cached, so the next get calls its factory again.
    EXPECT_EQ(slot.peek(), nullptr);
    const auto module = slot.get([] { return std::make_shared<Probe>(); });
    ASSERT_NE(module, nullptr);
    // Once filled, get returns the cached module without calling the factory, so the throwing
    // factory is never reached.
    EXPECT_EQ(slot.get(failing), module) << "a filled slot is never rebuilt";
}

TEST(ModuleSlotTest, InitializeModuleFlags) {
    CleanEnvironment environment;
    using Flags = InitializeModule;
    struct Case {
        const char* name;
        bool Flags::*flag;
        std::set<std::string> slots;
    };
    // Flags with dependencies fill their helpers too: bodypose_estimator also fills
    // objectDetector, and passive_spoof fills five slots. No row here fills glassesDetector.
    const Case cases[] = {
        {"face_detector", &Flags::face_detector, {"faceDetector"}},
        {"face_recognizer", &Flags::face_recognizer, {"faceRecognizer"}},
        {"object_detector", &Flags::object_detector, {"objectDetector"}},
        {"bodypose_estimator", &Flags::bodypose_estimator, {"poseEstimator", "objectDetector"}},
        {"liveness", &Flags::liveness, {"liveness", "faceLandmark"}},
        {"active_spoof", &Flags::active_spoof, {"activeSpoof", "faceLandmark"}},
        {"passive_spoof", &Flags::passive_spoof, {"faceDetector", "liveness", "faceLandmark", "maskDetector", "spoof"}},
        {"landmark_detector", &Flags::landmark_detector, {"faceLandmark"}},
        {"mask_detector", &Flags::mask_detector, {"maskDetector"}},
        {"face_orientation_detector", &Flags::face_orientation_detector, {"faceOrientationDetector"}},
    };
    {
        // With every flag false the constructor builds nothing, and modules come only from later
        // getter calls.
        SDK::Impl lazy(nullptr, modelOptions());
        EXPECT_TRUE(filledSlots(lazy).empty()) << "no flag, no module";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationOptions options = modelOptions();
        // The pointer to member sets this case's single flag on a fresh copy, so each Impl sees
        // only that flag.
        options.initialize_module.*c.flag = true;
        SDK::Impl impl(nullptr, options);
        EXPECT_EQ(filledSlots(impl), c.slots);
    }

    ConfigurationOptions options = modelOptions();
    options.initialize_module.liveness = true;
    options.initialize_module.active_spoof = true;
    SDK::Impl impl(nullptr, options);
    // liveness and active_spoof both need faceLandmark, and it shows up once, as one shared slot.
    EXPECT_EQ(filledSlots(impl), (std::set<std::string>{"liveness", "activeSpoof", "faceLandmark"}));
}

TEST(ModuleSlotTest, GettersKeepTheirModule) {
    CleanEnvironment environment;
    SDK::Impl first(nullptr, modelOptions());
    SDK::Impl second(nullptr, modelOptions());
    EXPECT_EQ(first.getFaceDetector(), first.getFaceDetector());
    EXPECT_EQ(first.getGlassesDetector(), first.getGlassesDetector());
    EXPECT_EQ(first.getActiveSpoof(), first.getActiveSpoof());
    EXPECT_NE(first.getFaceDetector(), second.getFaceDetector());
    // Only the three requested slots are filled. Unlike the active_spoof flag, getActiveSpoof
    // leaves faceLandmark empty.
    EXPECT_EQ(filledSlots(first), (std::set<std::string>{"faceDetector", "glassesDetector", "activeSpoof"}));
    // The matcher belongs to the process: every SDK reaches the same one.
    ASSERT_NE(first.getMatcher(), nullptr);
    EXPECT_EQ(first.getMatcher(), second.getMatcher());
}

TEST(ModuleSlotTest, ConcurrentFirstUseOfRealModules) {
    CleanEnvironment environment;
    SDK::Impl impl(nullptr, modelOptions());
    // Six threads race to fill two different slots of one Impl. Each slot must end with one module
    // shared by every thread.
    std::vector<std::shared_ptr<FaceDetector>> detectors(6);
    std::vector<std::shared_ptr<FaceLandmark>> landmarks(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < detectors.size(); ++i)
        threads.emplace_back([&, i] {
            detectors[i] = impl.getFaceDetector();
            landmarks[i] = impl.getFaceLandmark();
        });
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < detectors.size(); ++i) {
        EXPECT_EQ(detectors[i], detectors[0]);
        EXPECT_EQ(landmarks[i], landmarks[0]);
    }
}

TEST(ModuleSlotTest, MissingModelFailsUntilItIsSupplied) {
    CleanEnvironment environment;
    // An empty scratch folder serves as the models path, so the recognizer's model file cannot be
    // found.
    const qvtest::TempDir scratch;
    const std::filesystem::path folder = scratch.path();
    ConfigurationOptions options = modelOptions();
    options.models_path = folder.string();
    SDK::Impl impl(nullptr, options);
    try {
        impl.getFaceRecognizer();
        // Reached only if getFaceRecognizer returns instead of throwing.
        ADD_FAILURE() << "built without a model file";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open model file (face_recognition_cpu_v5.qelvaris.enc). Be sure to run "
                  "download_face_recognition_qvv5_cpu.sh and set the modelsPath correctly");
    }
    // The failed build leaves the slot empty, which lets the next call on this Impl try again.
    EXPECT_EQ(impl.faceRecognizer.peek(), nullptr);

    // Links the two model files from the real folder into the scratch folder. The same Impl then
    // builds the recognizer on its next getter call, without being recreated.
    for (const char* file : {"face_recognition_cpu_v5.bin", "face_recognition_cpu_v5.params"})
        std::filesystem::create_symlink(MODELS + "/" + file, folder / file);
    EXPECT_NE(impl.getFaceRecognizer(), nullptr);
    // Removes the folder together with the links made above.
    std::filesystem::remove_all(folder);
}

TEST(ModuleSlotTest, EagerCreationFailureEndsTheStartUp) {
    CleanEnvironment environment;
    ConfigurationOptions options = modelOptions();
    // With a path that does not exist and an eager flag, the module build inside the SDK
    // constructor throws, and the exception leaves the constructor.
    options.models_path = "/nonexistent";
    options.initialize_module.landmark_detector = true;
    EXPECT_THROW(SDK sdk(options), std::runtime_error);
}
