// The SDK facade: everything a caller does goes through one SDK object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/qv_types.h"

namespace spdlog {
class logger;
}

namespace Qelvaris {

class Facechip;
class Image;

class SDK {
  public:
    class Impl;

    // Start-up with the default options.
    SDK();
    // Start-up with the caller's options; the SDK works on its own copy of them.
    explicit SDK(ConfigurationOptions const& options);
    ~SDK();
    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    static std::string getVersion() { return SDK_VERSION; }

    // Copies the caller's pixels (layout `colorCode`, rows `stride` bytes apart, 0 = packed) into a new
    // packed RGB image that replaces `image`. Image-library failures give FILE_READ_FAIL.
    ErrorCode preprocessImage(uint8_t* buffer, uint16_t width, uint16_t height, ColorCode colorCode,
                              std::shared_ptr<Image>& image, int stride);
    // Decodes an image file (format recognised from its content) into a new image that replaces `image`:
    // FILE_READ_FAIL when the file cannot be read or decoded, or declares more than MAX_DECODED_PIXELS pixels or
    // a decoding beyond DECODE_BUDGET_BYTES. The size is read from the file's header before decoding; a file whose
    // size cannot be read that way is not decoded (FILE_READ_FAIL). The file is opened once: what is decoded is
    // the file whose header was read, whatever the path names meanwhile.
    ErrorCode preprocessImage(std::string const& path, std::shared_ptr<Image>& image);
    // The same for the bytes of an image file held in memory: FAILED when they are empty or cannot be decoded,
    // FILE_READ_FAIL when their size cannot be read or is beyond the limits above.
    ErrorCode preprocessImage(std::vector<uint8_t> const& encoded, std::shared_ptr<Image>& image);
    // The same for `size` bytes at `encoded`, read in place: they must stay unchanged for the length of the call.
    ErrorCode preprocessImage(uint8_t const* encoded, size_t size, std::shared_ptr<Image>& image);
    // The most pixels an image may have: decoded files, face chips read from files and resized images. 250
    // million (about 750 MB of RGB pixels) takes the photographs of 200-megapixel phone cameras.
    static constexpr uint64_t MAX_DECODED_PIXELS = 250'000'000;
    // The most bytes the decoding of an image file may take: the decoded picture (3 bytes a pixel) and what its
    // decoder holds besides, as estimated from the header for each format. The image made from the picture takes
    // another 3 bytes a pixel.
    static constexpr uint64_t DECODE_BUDGET_BYTES = 1'000'000'000;

    // --- Face detection, alignment, faceprints and similarity ---

    // Every face the detector keeps, best score first, in place of the list's contents. FAILED (list untouched)
    // when the image's shorter side is under 20 pixels or the image has no pixels.
    ErrorCode detectFaces(std::shared_ptr<Image> const& image, std::vector<FaceBoxAndLandmarks>& faces);
    // The face with the largest box (the better score on equal areas); `found` false and `face` untouched when
    // there is none.
    ErrorCode detectLargestFace(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks& face, bool& found);
    // Warps the face onto the reference template of a chip of (112 + margins) x scale pixels per side, which
    // replaces `chip`. FAILED, with an empty chip, when the face cannot be aligned (fewer than five landmarks,
    // no transform) or the margins and scale give no usable chip size.
    ErrorCode extractAlignedFace(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                 std::shared_ptr<Facechip>& chip, int32_t marginLeft, int32_t marginTop,
                                 int32_t marginRight, int32_t marginBottom, float scale);
    // The faceprint of a 112 x 112 chip: version, model name and options first, then the vector. Throws
    // runtime_error for a chip of another size, invalid_argument for a missing chip.
    ErrorCode getFaceFeatureVector(std::shared_ptr<Facechip> const& chip, Faceprint& faceprint);
    // Aligns the face (no margins, scale 1) and returns the faceprint of the chip.
    ErrorCode getFaceFeatureVector(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                   Faceprint& faceprint);
    // Detection of the largest face, alignment and extraction in one; NO_ERROR with `found` false when the
    // image shows no face.
    ErrorCode getLargestFaceFeatureVector(std::shared_ptr<Image> const& image, Faceprint& faceprint, bool& found);
    // One faceprint per chip, in chip order; the first failed extraction's code, else NO_ERROR. Throws as the
    // single form at the first chip it refuses, the faceprints before it filled.
    ErrorCode getFaceFeatureVectors(std::vector<std::shared_ptr<Facechip>> const& chips,
                                    std::vector<Faceprint>& faceprints);
    // 1:1 comparison: similarity (at most 1.0) and the match probability for the first faceprint's model.
    // FAILED, both outputs 0, when the vectors differ in length or only one of them is compressed.
    ErrorCode getSimilarity(Faceprint const& faceprint1, Faceprint const& faceprint2, float& matchProbability,
                            float& similarity) const;
    // The compact JSON text of a faceprint, and back (FAILED, faceprint untouched, when a key is missing).
    static std::string faceprintToJson(Faceprint const& faceprint);
    static ErrorCode jsonToFaceprint(std::string const& json, Faceprint& faceprint);
    // The class name of an object label; throws runtime_error outside the 80 labels.
    static std::string getObjectLabelString(ObjectLabel label);

    // --- Object detection and body pose ---

    // The objects of the image in image pixels, best probability first. FAILED, no boxes, for an image without
    // pixels.
    ErrorCode detectObjects(std::shared_ptr<Image> const& image, std::vector<BoundingBox>& boxes);
    // Paints every box (outline, class name and probability) into the image's own pixels. Throws runtime_error,
    // before anything is drawn, for a label outside the 80 classes.
    ErrorCode drawObjectLabels(std::shared_ptr<Image> const& image, std::vector<BoundingBox> const& boxes);
    // One pose of 17 joints, in image pixels, per "person" box, in box order. A person box that covers no pixel
    // of the image (at or beyond its right or bottom edge) gives 17 joints of score 0.
    void estimatePose(std::shared_ptr<Image> const& image, std::vector<BoundingBox> const& boxes,
                      std::vector<std::vector<Landmark>>& poses);
    // Paints the skeletons into the image's own pixels. Throws invalid_argument, before anything is drawn, for a
    // pose of fewer than 17 joints.
    void drawPose(std::shared_ptr<Image> const& image, std::vector<std::vector<Landmark>> const& poses);

    // --- Face analysis: landmarks, head orientation, blink, image quality, rotation, exposure, mask, glasses and
    // spoof checks ---
    // Every operation on an image refuses an image without pixels with FAILED. A face is read as detection gives
    // it: where its five landmarks are needed, a face with fewer gives FAILED. A face whose box or landmarks are
    // not finite or lie further outside the image than one image width or height (faceWithinImage) gives FAILED
    // too, here and in extractAlignedFace and the operations built on it.

    // The 106 landmark points of the face, in image pixels (not clamped to the image).
    ErrorCode getFaceLandmarks(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                               FaceLandmarks& landmarks);
    // Yaw, pitch and roll (radians) from the five landmarks. FACE_TOO_SMALL, angles untouched, for a face box
    // under 100 pixels tall; FAILED when no pose is found (angles untouched) or an angle exceeds 7 in magnitude
    // (angles written).
    ErrorCode estimateHeadOrientation(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, float& yaw,
                                      float& pitch, float& roll);
    // Open or closed eyes: EXTREME_FACE_ANGLE, state untouched, for a yaw beyond 45 degrees either way; FAILED when
    // an eye region leaves the image.
    ErrorCode detectBlink(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, BlinkState& blinkState);
    // Sharpness of a 112 x 112 aligned chip in 0 .. 1; FAILED, quality untouched, for a chip of another size or
    // without pixels.
    ErrorCode estimateFaceImageQuality(std::shared_ptr<Facechip> const& chip, float& quality);
    // The quarter turn that, given to Image::rotate, makes the image upright. FAILED for an image without pixels.
    // An image whose shorter side is under MIN_ROTATION_IMAGE_SIDE pixels or whose pixels are all but uniform (a
    // black frame shows no orientation, and the classifier would still name one) is answered ROTATE_0 with
    // NO_ERROR and a log line.
    ErrorCode getFaceImageRotation(std::shared_ptr<Image> const& image, RotateFlags& rotation);
    static constexpr uint32_t MIN_ROTATION_IMAGE_SIDE = 20;
    // TOO_DARK (the whole image), TOO_BRIGHT (the face box) or NO_ERROR; FAILED for a face box that is empty or
    // leaves the image.
    ErrorCode checkFaceImageExposure(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face);
    // Mask or no mask on the aligned face; FAILED, without classifying, when the face cannot be aligned.
    ErrorCode detectMask(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, MaskLabel& label);
    // One label per chip in chip order, in place of the list's contents. Stops at the first chip that fails (one
    // without pixels gives FAILED), with the labels of the chips before it.
    ErrorCode detectMasks(std::vector<std::shared_ptr<Facechip>> const& chips, std::vector<MaskLabel>& labels);
    // Glasses or not, with the score (positive for glasses); FAILED when the face cannot be aligned.
    ErrorCode detectGlasses(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, GlassesLabel& label,
                            float& score);
    // Passive check of a close-up face: head orientation, blink and mask gates, then the spoof network's own gates
    // and score; the first code that is not NO_ERROR wins. REAL when the score is above the threshold, else FAKE.
    // Label and score are written only with NO_ERROR.
    ErrorCode detectSpoof(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face, SpoofLabel& label,
                          float& score, float threshold);
    // Whether the face box has the size the active check expects at this stage: NO_ERROR, FACE_TOO_CLOSE or
    // FACE_TOO_FAR; FAILED for a box without extent.
    ErrorCode checkSpoofImageFaceSize(std::shared_ptr<Image> const& image, FaceBoxAndLandmarks const& face,
                                      ActiveSpoofStage stage);
    // Active check from the landmarks of the near and the far face: REAL when the near face's landmark distance
    // ratio exceeds the far one's by more than 5%. FAILED, outputs untouched, when a list has no reference distance.
    ErrorCode detectActiveSpoof(FaceLandmarks const& nearLandmarks, FaceLandmarks const& farLandmarks, float& score,
                                SpoofLabel& label);

    // --- Collections and identification ---
    // All of them work on the one matcher of the process (built on first use from this SDK's options): every SDK
    // of the process sees the same connection, loaded collection and records. The matcher's exceptions (no
    // connection, no loaded collection, a faceprint that does not fit the collection) reach the caller unchanged.

    // Connects the matcher's store; NO_ERROR at once, without touching the matcher, when this SDK's store is the
    // memory-only one.
    ErrorCode createDatabaseConnection(std::string const& connectionString);
    // Creation, loading and deletion of a collection. Creating and create-then-load throw runtime_error for an
    // empty name; create-then-load returns a failed creation's code without loading.
    ErrorCode createCollection(std::string const& collectionName);
    ErrorCode loadCollection(std::string const& collectionName);
    ErrorCode createLoadCollection(std::string const& collectionName);
    ErrorCode deleteCollection(std::string const& collectionName);
    // Removal from the loaded collection; `numRemoved` is 0 whenever nothing was removed.
    ErrorCode removeByUUID(std::string const& UUID);
    ErrorCode removeByIdentity(std::string const& identity, uint32_t& numRemoved);
    // Enrols into the loaded collection; `UUID` names the stored record only when NO_ERROR is returned. Throws
    // runtime_error for a model name the recogniser does not know.
    ErrorCode enrollFaceprint(Faceprint const& faceprint, std::string const& identity, std::string& UUID);
    // What the connected database holds, loaded or not.
    ErrorCode getCollectionNames(std::vector<std::string>& names);
    ErrorCode getCollectionMetadata(std::string const& collectionName, CollectionMetadata& metadata);
    ErrorCode getCollectionIdentities(std::string const& collectionName,
                                      std::unordered_multimap<std::string, std::string>& identities);
    // The best record scoring strictly above the threshold, with its match probability; a probe without one gives
    // `found` false and a candidate with zero scores and empty names.
    ErrorCode identifyTopCandidate(Faceprint const& faceprint, Candidate& candidate, bool& found, float threshold);
    // Up to `numCandidates` candidates, one per identity, best first (FAILED for 0); `found` tells whether the
    // list is not empty.
    ErrorCode identifyTopCandidates(Faceprint const& faceprint, std::vector<Candidate>& candidates, bool& found,
                                    uint32_t numCandidates, float threshold);
    // identifyTopCandidate for every probe, searched in parallel; one candidate and one found flag (a byte of its
    // own, 0 or 1) per probe, in probe order. A probe the matcher refuses is not found (empty candidate) and makes
    // the code FAILED; a search that throws is raised after the loop, without results.
    ErrorCode batchIdentifyTopCandidate(std::vector<Faceprint> const& faceprints, std::vector<Candidate>& candidates,
                                        std::vector<uint8_t>& found, float threshold);

    // The logger of this SDK.
    std::shared_ptr<spdlog::logger> const& getLogger() const;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Qelvaris
