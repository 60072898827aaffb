// Object detection and body pose: detection, pose estimation and drawing into the caller's image.
#include <pybind11/stl.h>

#include "python/py_sdk.h"
#include "sdk/image.h"
#include "sdk/qv_sdk.h"

namespace Qelvaris {
namespace py_binding {

// Binds SDK::drawObjectLabels directly, with no unlocked wrapper and no lambda, so its return
// value reaches Python unchanged.
void bindDrawObjectLabels(SdkClass& cls) {
    cls.def("draw_object_labels", &SDK::drawObjectLabels, notNone("qv_image"), py::arg("bounding_boxes"), R"doc(
        Draw object detector bounding boxes and labels on the image.
        Note, you should not run any inference functions on the image after calling this method.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param bounding_boxes: the list of :class:`qvsdk.BoundingBox` returned by :meth:`qvsdk.SDK.detect_objects`.
        :return: The error code, see :class:`qvsdk.ERRORCODE`.
        )doc");
}

void bindDetectObjects(SdkClass& cls) {
    // SDK::detectObjects fills an out-parameter, so the lambda creates the vector and returns it;
    // pybind11/stl.h turns it into a Python list of BoundingBox.
    cls.def("detect_objects", unlocked([](SDK& sdk, std::shared_ptr<Image> const& image) {
                std::vector<BoundingBox> boxes;
                sdk.detectObjects(image, boxes);
                return boxes;
            }),
            notNone("qv_image"), R"doc(
        Detect people and objects in the image.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :return: A list of :class:`qvsdk.BoundingBox` representing the detected objects.
        )doc");
}

void bindEstimatePose(SdkClass& cls) {
    cls.def("estimate_pose",
            unlocked([](SDK& sdk, std::shared_ptr<Image> const& image, std::vector<BoundingBox> const& boxes) {
                // bounding_boxes comes in as a std::vector converted from the Python list by the
                // stl caster, and poses is returned the same way as a list of lists.
                std::vector<std::vector<Landmark>> poses;
                sdk.estimatePose(image, boxes, poses);
                return poses;
            }),
            notNone("qv_image"), py::arg("bounding_boxes"), R"doc(
        Estimate body pose.

        :param qv_image: the :class:`qvsdk.QVImage` returned by :meth:`qvsdk.SDK.preprocess_image`.
        :param bounding_boxes: the list of :class:`qvsdk.BoundingBox` returned by :meth:`qvsdk.SDK.detect_objects`;
            only the boxes of class person are used.
        :return: One list of 17 :class:`qvsdk.Landmark` per person box, in the order of the boxes.
        )doc");
}

void bindDrawPose(SdkClass& cls) {
    // The member function goes straight through unlocked, with no lambda, because drawPose takes
    // the image and landmarks as they are and needs no out-parameter turned into a return value.
    cls.def("draw_pose", unlocked(&SDK::drawPose), notNone("qv_image"), py::arg("landmarks"), R"doc(
        Draw body pose on the image.
        Note, you should not run any inference functions on the image after calling this method.

        :param qv_image: the :class:`qvsdk.QVImage` on which to draw the pose.
        :param landmarks: the landmarks returned by :meth:`qvsdk.SDK.estimate_pose`.
        )doc");
}

}  // namespace py_binding
}  // namespace Qelvaris
